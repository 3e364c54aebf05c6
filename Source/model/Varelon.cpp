/*
 * Wraps one TorchScript module behind a recursive lock; each method takes the lock, calls into the
 * module and releases it. Configuration, reset, latency, warm-up and preparation go through
 * model_preparation, the same calls the checker makes, while load and forward_bt call the runtime
 * directly. Warm-up and preparation results pass through reportWarmUp before the caller sees them.
 */
#include "Varelon.h"

#include <torch/script.h>

#include <iostream>

namespace
{
// A failed warm-up call goes to standard error as a failed block does.
void reportWarmUp(const model_preparation::WarmUp& warmUp)
{
    // An empty error means no call failed; a warm-up that only ran out of time prints nothing.
    if (!warmUp.error.empty())
        std::cerr << warmUp.error + "\nerror running the model\n" << std::flush;
}
} // namespace

Varelon::Varelon() : module(std::make_unique<torch::jit::Module>())
{
    model_preparation::applyRuntimeSettings();
}

Varelon::~Varelon() = default;

std::string Varelon::load(const std::string& path)
{
    const juce::ScopedLock sl(lock);
    try
    {
        *module = torch::jit::load(path);
        // If this throws, the new module is already in place, yet the error text is still
        // returned.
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
    return model_preparation::configure(*module, sampleRate, blockSize);
}

void Varelon::reset()
{
    const juce::ScopedLock sl(lock);
    model_preparation::reset(*module);
}

int Varelon::calc_min_delay_samples()
{
    const juce::ScopedLock sl(lock);
    return model_preparation::latency(*module);
}

c10::IValue Varelon::forward_bt(const std::vector<c10::IValue>& inputs)
{
    const juce::ScopedLock sl(lock);
    // Unlike the other calls, nothing here catches: a model's error reaches the caller.
    c10::InferenceMode inferenceMode;
    return module->get_method("forward_bt")(inputs);
}

bool Varelon::warmUp(int maxCalls, int blockSize, std::chrono::milliseconds timeLimit,
                     const std::function<bool()>& shouldStop)
{
    const juce::ScopedLock sl(lock);
    const auto result = model_preparation::warmUp(*module, maxCalls, blockSize, timeLimit, shouldStop);
    reportWarmUp(result);
    return result.inTime;
}

model_preparation::Preparation Varelon::prepare(double sampleRate, int blockSize, double warmUpSeconds,
                                                const std::function<bool()>& shouldStop)
{
    const juce::ScopedLock sl(lock);
    auto preparation = model_preparation::prepare(*module, sampleRate, blockSize, warmUpSeconds, shouldStop);
    reportWarmUp(preparation.warmUp);
    return preparation;
}

torch::jit::Module Varelon::currentModule() const
{
    const juce::ScopedLock sl(lock);
    // Returned by value while the lock is held, so a concurrent load cannot swap it mid-copy.
    return *module;
}
