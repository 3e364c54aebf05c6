/*
 * Wraps one TorchScript module behind a single lock, so loading, unloading, configuring and
 * running the model never overlap. Each call into the model runs in inference mode. Runtime
 * exceptions become an error text, a zero latency or an ignored reset, except in forward_bt, which
 * lets them reach its caller. warmUp feeds silent blocks between two resets so the runtime settles
 * its graph before real audio arrives.
 */
#include "Varelon.h"

#include "DelayLine.h"

#include <ATen/Parallel.h>
#include <torch/script.h>

#include <iostream>

namespace
{
// Enough runs for the runtime to settle its graph; more only delay the load.
constexpr int warmUpTensorResults = 8;
// Measured with bench_engine: one thread is fastest at 64 and 128 samples and never stalls behind busy
// cores; more threads gain at most a tenth of a millisecond at 1024 samples.
constexpr int intraOpThreads = 1;
// Anything longer would read outside the dry delay line.
constexpr std::int64_t maxLatencySamples = DelayLine::ringSize - 1;
} // namespace

Varelon::Varelon() : module(std::make_unique<torch::jit::Module>())
{
    // These process-wide runtime settings are the same ones the model checker applies, so a model
    // runs here as it ran when checked.
    torch::jit::getProfilingMode() = false;
    {
        c10::InferenceMode inferenceMode;
        torch::jit::setGraphExecutorOptimize(true);
    }
    at::set_num_threads(intraOpThreads);
}

Varelon::~Varelon() = default;

std::string Varelon::load(const std::string& path)
{
    const juce::ScopedLock sl(lock);
    try
    {
        *module = torch::jit::load(path);
        module->train(false);
    }
    catch (const std::exception& error)
    {
        return "error loading the model\n" + describeModelError(error);
    }
    return {};
}

void Varelon::unload()
{
    const juce::ScopedLock sl(lock);
    *module = torch::jit::Module();
}

std::string Varelon::set_daw_sample_rate_and_buffer_size(int sampleRate, int blockSize)
{
    const juce::ScopedLock sl(lock);
    try
    {
        c10::InferenceMode inferenceMode;
        // The result is read as an integer, so a method that returns any other kind throws and is
        // reported like any other failure.
        module->get_method("set_daw_sample_rate_and_buffer_size")({sampleRate, blockSize}).toInt();
    }
    catch (const std::exception& error)
    {
        return "error setting sr and buffer size of the model\n" + describeModelError(error);
    }
    return {};
}

void Varelon::reset()
{
    const juce::ScopedLock sl(lock);
    try
    {
        c10::InferenceMode inferenceMode;
        module->get_method("reset")({});
    }
    catch (const std::exception&)
    {
        // A model without a working reset simply keeps its state.
    }
}

int Varelon::calc_min_delay_samples()
{
    const juce::ScopedLock sl(lock);
    try
    {
        c10::InferenceMode inferenceMode;
        const auto latency = module->get_method("calc_min_delay_samples")({}).toInt();
        // Clamped to what the dry delay line can hold: a model that reports -5 gets 0, and one
        // that reports more than ringSize - 1 gets ringSize - 1.
        return static_cast<int>(std::clamp<std::int64_t>(latency, 0, maxLatencySamples));
    }
    catch (const std::exception&)
    {
        // A model that lacks the method, or whose method fails, reports no latency.
        return 0;
    }
}

c10::IValue Varelon::forward_bt(const std::vector<c10::IValue>& inputs)
{
    const juce::ScopedLock sl(lock);
    c10::InferenceMode inferenceMode;
    // Exceptions reach the caller; warmUp catches them and reports them.
    return module->get_method("forward_bt")(inputs);
}

bool Varelon::warmUp(int maxCalls, int blockSize, std::chrono::milliseconds timeLimit,
                     const std::function<bool()>& shouldStop)
{
    // The lock is held for the whole warm-up, so no load or other run can slip in. The locks taken
    // again inside reset and forward_bt re-enter it, because the CriticalSection is recursive.
    const juce::ScopedLock sl(lock);
    // The same zero inputs, shaped 2 by blockSize and 4 by blockSize, that the checker passes to
    // forward_bt.
    const std::vector<c10::IValue> silence{torch::zeros({2, blockSize}), torch::zeros({4, blockSize})};
    reset();
    const auto start = std::chrono::steady_clock::now();
    bool inTime = true;
    int tensorResults = 0;
    for (int call = 0; call < maxCalls; ++call)
    {
        try
        {
            const auto result = forward_bt(silence);
            if (!result.isNone())
            {
                result.toTensor(); // any other kind raises the runtime's error
                // Only tensor results count: a model that returns None for its first blocks keeps
                // being called until 8 tensors arrive or maxCalls runs out.
                if (++tensorResults == warmUpTensorResults)
                    break;
            }
        }
        catch (const std::exception& error)
        {
            reportModelRunError(error);
            break;
        }
        // Checked after each call, so one slow call is never cut short; a false result tells the
        // caller the limit was passed.
        inTime = std::chrono::steady_clock::now() - start < timeLimit;
        if (!inTime || shouldStop())
            break;
    }
    // Reset again so that the silence fed here leaves no state behind.
    reset();
    return inTime;
}

torch::jit::Module Varelon::currentModule() const
{
    const juce::ScopedLock sl(lock);
    return *module;
}

void reportModelRunError(const std::exception& error)
{
    std::cerr << describeModelError(error) + "\nerror running the model\n" << std::flush;
}
