#include "BackgroundProcess.h"

#include "InferencePriority.h"
#include "PluginProcessor.h"
#include "Varelon.h"

#include <torch/script.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

namespace
{
// While waiting for a block the job looks again after a tenth of one.
constexpr double idleFractionOfBlock = 0.1;
// At real-time priority one model call may use this many blocks of CPU time (or the processor's limit, if
// longer); a call that runs on past that loops or is far too costly to play, and loses nothing at normal
// priority.
constexpr double runLimitBlocks = 4.0;
// Far above any audio (+36 dBFS): a sample beyond it is a fault of the model, which the high-pass would
// otherwise ring with for seconds.
constexpr float loudestSample = 64.0f;

bool holdsBlock(const LockFreeQueueCpp11<float>& queue, int blockSize)
{
    return static_cast<std::int32_t>(queue.size()) >= blockSize;
}

bool isReadableResult(const torch::Tensor& result, size_t channels, int blockSize)
{
    // Layout and device first: a sparse tensor throws when asked whether it is contiguous, and the data of
    // a tensor on another device is not in this process's memory.
    return result.layout() == torch::kStrided && result.device().is_cpu() && result.has_storage() &&
           result.scalar_type() == torch::kFloat32 && result.dim() == 2 && result.is_contiguous() &&
           result.size(0) >= static_cast<int64_t>(channels) && result.size(1) == blockSize;
}

bool isAudio(float sample)
{
    return std::abs(sample) <= loudestSample; // false for NaN too
}

// Whether input is still the tensor the rows were taken from: same shape, type, data and storage.
bool isIntactInput(const c10::IValue& input, std::int64_t rows, int blockSize, const float* firstRow)
{
    if (!input.isTensor())
        return false;
    const auto& tensor = input.toTensor();
    const auto bytes = static_cast<size_t>(rows) * static_cast<size_t>(blockSize) * sizeof(float);
    return tensor.layout() == torch::kStrided && tensor.device().is_cpu() && tensor.has_storage() &&
           tensor.scalar_type() == torch::kFloat32 && tensor.dim() == 2 && tensor.size(0) == rows &&
           tensor.size(1) == blockSize && tensor.is_contiguous() && tensor.storage_offset() == 0 &&
           tensor.data_ptr() == firstRow && tensor.storage().nbytes() >= bytes;
}

const std::string unreadableReport =
    "the model's output is not a contiguous 2-D float32 CPU tensor with a row per channel and a sample per "
    "input sample: its blocks are silent\n";
const std::string notAudioReport =
    "the model's output holds NaN, infinite or out-of-range samples (beyond 64): its blocks are silent\n";
const std::string changedInputsReport =
    "the model resized or replaced its input tensors: the block is silent and the inputs are made anew\n";
const std::string unknownErrorReport = "an error of unknown type\nerror running the model\n";

std::string runFailureReport(const std::exception& error)
{
    return describeModelError(error) + "\nerror running the model\n";
}
} // namespace

BackgroundProcess::BackgroundProcess(VarelonAudioProcessor& p, Queues& inputs_, Queues& outputs_,
                                     Queues& params_, std::unique_ptr<juce::SpinLock>& lock_,
                                     double sampleRate_, int blockSize_)
    : juce::ThreadPoolJob("BackgroundProcessThread"), processor(p), modelCalls(p.modelCalls),
      inputQueues(inputs_), outputQueues(outputs_), paramQueues(params_), queueLock(lock_),
      blockSize(blockSize_), sampleRate(sampleRate_), failureReport(std::cerr)
{
    makeInputs();
    silence.assign(outputQueues.size() * static_cast<size_t>(juce::jmax(0, blockSize)), 0.0f);

    processor.beginEngineBusy();
    const juce::ScopeGuard notBusy{[this] { processor.endEngineBusy(); }};
    processor.resetQueues();
}

BackgroundProcess::~BackgroundProcess() = default;

juce::ThreadPoolJob::JobStatus BackgroundProcess::runJob()
{
    const ModelCallGuard::Job running(modelCalls);
    if (shouldExit())
        return jobNeedsRunningAgain;

    const double blockSeconds = sampleRate > 0.0 ? blockSize / sampleRate : 0.0;
    const auto idleTime =
        std::chrono::microseconds(static_cast<std::int64_t>(blockSeconds * idleFractionOfBlock * 1.0e6));
    const auto runLimit = std::max<std::chrono::nanoseconds>(
        processor.realtimeRunLimit,
        std::chrono::nanoseconds(static_cast<std::int64_t>(blockSeconds * runLimitBlocks * 1.0e9)));
    InferencePriority priority(runLimit);
    while (!shouldExit())
    {
        if (busyOrStopping())
        {
            // Spins at normal priority: a load may keep the engine busy for seconds.
            priority.follow(0);
            std::this_thread::yield();
            continue;
        }
        std::uint64_t resetCount = 0;
        const bool taken = takeBlock(resetCount);
        if (busyOrStopping())
            continue;
        if (!taken)
        {
            priority.follow(processor.audioThreadPriority);
            if (idleTime.count() > 0)
                std::this_thread::sleep_for(idleTime);
            continue;
        }
        if (processor.muted || busyOrStopping())
            continue;
        priority.follow(processor.audioThreadPriority);
        runBlock(resetCount, priority);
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
    // Seen under the lock, a load that calls the model next has either set the engine busy already or
    // waits for this block to be written before it calls it.
    if (!ready() || processor.engineBusy || processor.queuesResetting)
        return false;
    if (!inputsIntact())
        makeInputs();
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

void BackgroundProcess::makeInputs()
{
    auto audio = torch::zeros({2, blockSize});
    auto controls = torch::zeros({4, blockSize});
    inputRows.clear();
    paramRows.clear();
    for (size_t i = 0; i < inputQueues.size(); ++i)
        inputRows.push_back(audio[static_cast<int64_t>(i)].data_ptr<float>());
    for (size_t i = 0; i < paramQueues.size(); ++i)
        paramRows.push_back(controls[static_cast<int64_t>(i)].data_ptr<float>());
    inputs = {audio, controls};
}

bool BackgroundProcess::inputsIntact() const
{
    return isIntactInput(inputs[0], 2, blockSize, inputRows[0]) &&
           isIntactInput(inputs[1], 4, blockSize, paramRows[0]);
}

void BackgroundProcess::runBlock(std::uint64_t resetCount, InferencePriority& priority)
{
    const auto failure = runModel(resetCount, priority);
    if (failure.empty())
        return;
    // Queues are reset for each new model, whose own first failure deserves a full report.
    if (resetCount != lastFailureResetCount)
        failureReport.restart();
    lastFailureResetCount = resetCount;
    failureReport.failed(failure);
    // A block of silence keeps every later wet sample with the dry sample it belongs to.
    queueOutput(silence.data(), blockSize, resetCount);
}

std::string BackgroundProcess::runModel(std::uint64_t resetCount, InferencePriority& priority)
{
    try
    {
        c10::IValue result;
        std::string failure;
        bool intact = true;
        auto& model = *processor.model;
        {
            const ModelCallGuard::Call call(modelCalls);
            const InferencePriority::Call timed(priority);
            const juce::ScopedLock modelLock(model.getLock());
            try
            {
                result = model.forward_bt(inputs);
            }
            catch (const std::exception& error)
            {
                failure = runFailureReport(error);
            }
            catch (...)
            {
                failure = unknownErrorReport;
            }
            // A model that resized or replaced an input has freed the storage the rows point into; it may
            // have done so before raising, too.
            intact = inputsIntact();
        }
        if (!intact)
        {
            makeInputs();
            return changedInputsReport;
        }
        if (!failure.empty())
            return failure;
        if (result.isNone())
        {
            // No output, no message: the block is silent, and later ones keep their place in the stream.
            queueOutput(silence.data(), blockSize, resetCount);
            return {};
        }

        const auto output = result.toTensor(); // any other kind raises the runtime's error
        // Each input sample has one output sample: the audio thread counts on it to keep the latency.
        if (!isReadableResult(output, outputQueues.size(), blockSize))
            return unreadableReport;
        const auto samples = output.size(1);
        const auto* data = output.data_ptr<float>();
        const auto* end = data + static_cast<std::int64_t>(outputQueues.size()) * samples;
        if (!std::all_of(data, end, isAudio))
            return notAudioReport;
        queueOutput(data, samples, resetCount);
        return {};
    }
    catch (const std::exception& error)
    {
        return runFailureReport(error);
    }
    catch (...)
    {
        return unknownErrorReport;
    }
}

void BackgroundProcess::queueOutput(const float* rows, std::int64_t samples, std::uint64_t resetCount)
{
    if (busyOrStopping())
        return;
    const juce::SpinLock::ScopedLockType sl(*queueLock);
    // A reset since the block was taken has emptied the queues this result belongs to.
    if (resetCount != processor.queueResetCount)
        return;
    for (size_t i = 0; i < outputQueues.size(); ++i)
    {
        const auto* row = rows + static_cast<std::int64_t>(i) * samples;
        for (std::int64_t j = 0; j < samples; ++j)
            if (!outputQueues[i]->tryEnqueue(row[j]))
                break;
    }
}
