#include "BackgroundProcess.h"

#include "PluginProcessor.h"
#include "Varelon.h"

#include <torch/script.h>

#include <chrono>
#include <iostream>
#include <thread>

namespace
{
constexpr double warmUpSeconds = 0.5;
// While waiting for a block the job looks again after a tenth of one.
constexpr double idleFractionOfBlock = 0.1;

bool holdsBlock(const LockFreeQueueCpp11<float>& queue, int blockSize)
{
    return static_cast<std::int32_t>(queue.size()) >= blockSize;
}

bool isReadableResult(const torch::Tensor& result, size_t channels)
{
    return result.scalar_type() == torch::kFloat32 && result.dim() == 2 && result.is_contiguous() &&
           result.size(0) >= static_cast<int64_t>(channels);
}
} // namespace

BackgroundProcess::BackgroundProcess(VarelonAudioProcessor& p, Queues& inputs_, Queues& outputs_,
                                     Queues& params_, std::unique_ptr<juce::SpinLock>& lock_,
                                     double sampleRate_, int blockSize_, bool configureModel)
    : juce::ThreadPoolJob("BackgroundProcessThread"), processor(p), inputQueues(inputs_),
      outputQueues(outputs_), paramQueues(params_), queueLock(lock_), blockSize(blockSize_),
      sampleRate(sampleRate_)
{
    auto audio = torch::zeros({2, blockSize});
    auto controls = torch::zeros({4, blockSize});
    for (size_t i = 0; i < inputQueues.size(); ++i)
        inputRows.push_back(audio[static_cast<int64_t>(i)].data_ptr<float>());
    for (size_t i = 0; i < paramQueues.size(); ++i)
        paramRows.push_back(controls[static_cast<int64_t>(i)].data_ptr<float>());
    inputs = {audio, controls};

    processor.beginEngineBusy();
    const juce::ScopeGuard notBusy{[this] { processor.endEngineBusy(); }};
    processor.resetQueues();
    if (!configureModel)
        return;
    const juce::ScopedLock modelLock(processor.model->getLock());
    processor.prepareModel(sampleRate, blockSize, warmUpSeconds);
    processor.publishLatency(processor.model->calc_min_delay_samples());
}

BackgroundProcess::~BackgroundProcess() = default;

juce::ThreadPoolJob::JobStatus BackgroundProcess::runJob()
{
    if (shouldExit())
        return jobNeedsRunningAgain;

    const auto idleTime = std::chrono::microseconds(
        static_cast<std::int64_t>(blockSize / sampleRate * idleFractionOfBlock * 1.0e6));
    while (!shouldExit())
    {
        if (busyOrStopping())
        {
            std::this_thread::yield();
            continue;
        }
        std::uint64_t resetCount = 0;
        const bool taken = takeBlock(resetCount);
        if (busyOrStopping())
            continue;
        if (!taken)
        {
            if (idleTime.count() > 0)
                std::this_thread::sleep_for(idleTime);
            continue;
        }
        if (processor.muted || busyOrStopping())
            continue;
        runBlock(resetCount);
    }
    return jobHasFinished;
}

bool BackgroundProcess::busyOrStopping() const
{
    return processor.engineBusy || processor.queuesResetting || shouldExit();
}

bool BackgroundProcess::takeBlock(std::uint64_t& resetCount)
{
    const auto ready = [this]
    {
        return holdsBlock(*inputQueues[0], blockSize) && holdsBlock(*inputQueues[1], blockSize) &&
               holdsBlock(*paramQueues[0], blockSize) && holdsBlock(*paramQueues[1], blockSize);
    };
    if (!ready())
        return false;

    const juce::SpinLock::ScopedLockType sl(*queueLock);
    if (!ready())
        return false;
    const auto fill = [this](Queues& queues, const std::vector<float*>& rows)
    {
        for (size_t i = 0; i < queues.size(); ++i)
            for (int j = 0; j < blockSize; ++j)
            {
                float value = 0.0f;
                queues[i]->tryDequeue(value);
                rows[i][j] = value;
            }
    };
    fill(inputQueues, inputRows);
    fill(paramQueues, paramRows);
    resetCount = processor.queueResetCount;
    return true;
}

void BackgroundProcess::runBlock(std::uint64_t resetCount)
{
    torch::Tensor output;
    try
    {
        const auto result = processor.model->forward_bt(inputs);
        if (result.isNone())
            return;
        output = result.toTensor();
    }
    catch (const std::exception& error)
    {
        reportModelRunError(error);
        return;
    }

    if (!isReadableResult(output, outputQueues.size()))
    {
        if (!unreadableResultReported)
            std::cerr << "the model's output is not a contiguous 2-D float32 tensor with a row per channel: "
                         "its blocks are dropped\n"
                      << std::flush;
        unreadableResultReported = true;
        return;
    }

    if (busyOrStopping())
        return;
    const auto samples = output.size(1);
    const auto* data = output.data_ptr<float>();
    const juce::SpinLock::ScopedLockType sl(*queueLock);
    // A reset since the block was taken has emptied the queues this result belongs to.
    if (resetCount != processor.queueResetCount)
        return;
    for (size_t i = 0; i < outputQueues.size(); ++i)
    {
        const auto* row = data + static_cast<int64_t>(i) * samples;
        for (int64_t j = 0; j < samples; ++j)
            if (!outputQueues[i]->tryEnqueue(row[j]))
                break;
    }
}
