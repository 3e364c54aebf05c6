#include "ModelPreparation.h"

#include "DelayLine.h"
#include "ModelError.h"

#include <ATen/Parallel.h>
#include <torch/script.h>

#include <algorithm>
#include <climits>

namespace model_preparation
{
namespace
{
// Enough runs for the runtime to settle its graph; more only delay the load.
constexpr int warmUpTensorResults = 8;
// Measured with bench_engine: one thread is fastest at 64 and 128 samples and never stalls behind busy
// cores; more threads gain at most a tenth of a millisecond at 1024 samples.
constexpr int intraOpThreads = 1;
// Anything longer would read outside the dry delay line.
constexpr std::int64_t maxLatencySamples = DelayLine::ringSize - 1;
// The model is told the rate as a 32-bit integer.
constexpr double maxSampleRate = 2147483648.0;
} // namespace

void applyRuntimeSettings()
{
    torch::jit::getProfilingMode() = false;
    {
        c10::InferenceMode inferenceMode;
        torch::jit::setGraphExecutorOptimize(true);
    }
    at::set_num_threads(intraOpThreads);
}

std::string configure(torch::jit::Module& module, int sampleRate, int blockSize)
{
    try
    {
        c10::InferenceMode inferenceMode;
        module.get_method("set_daw_sample_rate_and_buffer_size")({sampleRate, blockSize}).toInt();
    }
    catch (const std::exception& error)
    {
        return "error setting sr and buffer size of the model\n" + describeModelError(error);
    }
    return {};
}

void reset(torch::jit::Module& module)
{
    try
    {
        c10::InferenceMode inferenceMode;
        module.get_method("reset")({});
    }
    catch (const std::exception&)
    {
    }
}

int latency(torch::jit::Module& module)
{
    try
    {
        c10::InferenceMode inferenceMode;
        const auto samples = module.get_method("calc_min_delay_samples")({}).toInt();
        return static_cast<int>(std::clamp<std::int64_t>(samples, 0, maxLatencySamples));
    }
    catch (const std::exception&)
    {
        return 0;
    }
}

WarmUp warmUp(torch::jit::Module& module, int maxCalls, int blockSize, std::chrono::milliseconds timeLimit,
              const std::function<bool()>& shouldStop)
{
    const std::vector<c10::IValue> silence{torch::zeros({2, blockSize}), torch::zeros({4, blockSize})};
    reset(module);
    const auto start = std::chrono::steady_clock::now();
    WarmUp result;
    int tensorResults = 0;
    for (int call = 0; call < maxCalls; ++call)
    {
        try
        {
            c10::InferenceMode inferenceMode;
            const auto output = module.get_method("forward_bt")(silence);
            if (!output.isNone())
            {
                output.toTensor(); // any other kind raises the runtime's error
                if (++tensorResults == warmUpTensorResults)
                    break;
            }
        }
        catch (const std::exception& error)
        {
            result.error = describeModelError(error);
            break;
        }
        result.inTime = std::chrono::steady_clock::now() - start < timeLimit;
        if (!result.inTime || shouldStop())
            break;
    }
    reset(module);
    return result;
}

bool playableSettings(double sampleRate, int blockSize)
{
    // Written so that NaN fails too.
    return blockSize > 0 && sampleRate >= 1.0 && sampleRate < maxSampleRate;
}

int warmUpCallCount(double sampleRate, int blockSize, double seconds)
{
    if (!playableSettings(sampleRate, blockSize))
        return 0;
    // A model that fails on its first call must do so here, not on the first block it plays.
    const double calls = seconds / (static_cast<double>(blockSize) / sampleRate);
    if (!(calls >= 1.0))
        return 1;
    return calls > static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(calls);
}

Preparation prepare(torch::jit::Module& module, double sampleRate, int blockSize, double seconds,
                    const std::function<bool()>& shouldStop)
{
    Preparation preparation;
    preparation.configurationEntry = configure(module, static_cast<int>(sampleRate), blockSize);
    preparation.warmUp = warmUp(module, warmUpCallCount(sampleRate, blockSize, seconds), blockSize,
                                warmUpTimeLimit, shouldStop);
    return preparation;
}
} // namespace model_preparation
