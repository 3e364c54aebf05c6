#pragma once

#include "FailedBlockReport.h"
#include "LockFreeQueueCpp11.h"
#include "ModelCallGuard.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <vector>

namespace c10
{
struct IValue;
}

class InferencePriority;
class VarelonAudioProcessor;

/** The inference job: takes each full block of input and controls that the audio thread has queued,
    runs the model's "forward_bt" on it and queues the result for the audio thread.

    Built by prepareToPlay for one sample rate and block size, and run on the processor's inference pool,
    which owns it. The processor outlives it: its destructor waits for the job to end.
*/
class BackgroundProcess : public juce::ThreadPoolJob
{
public:
    using Queues = std::vector<std::unique_ptr<LockFreeQueueCpp11<float>>>;

    /** Message thread, under the processor's engine lock; empties the queues. Never calls the model: the
        loader configures it for these settings after checking it at them.
    */
    BackgroundProcess(VarelonAudioProcessor& processor, Queues& inputQueues, Queues& outputQueues,
                      Queues& paramQueues, std::unique_ptr<juce::SpinLock>& queueLock, double sampleRate,
                      int blockSize);
    ~BackgroundProcess() override;

    /** Inference thread. Loops until asked to exit; takes the model lock for each block it runs.
        Before it writes a block into its input tensors it makes sure they are still its own: any call
        into the model may have resized, replaced or freed what it was given or kept.
        A block whose model call raises or gives None, or whose result is unreadable, not one sample per
        input sample, or holds a sample that is not finite or beyond ±64, queues a block of silence
        instead, so the wet signal stays aligned with the dry one; no error ends the loop.
    */
    JobStatus runJob() override;

private:
    bool busyOrStopping() const;
    bool takeBlock(std::uint64_t& resetCount);
    void runBlock(std::uint64_t resetCount, InferencePriority& priority);
    /** Runs the model on the block and queues a good result; returns what went wrong, or "" if nothing. */
    std::string runModel(std::uint64_t resetCount, InferencePriority& priority);
    void queueOutput(const float* rows, std::int64_t samples, std::uint64_t resetCount);
    void makeInputs();
    bool inputsIntact() const;

    VarelonAudioProcessor& processor;
    const std::shared_ptr<ModelCallGuard> modelCalls;
    Queues& inputQueues;
    Queues& outputQueues;
    Queues& paramQueues;
    std::unique_ptr<juce::SpinLock>& queueLock;
    // The audio [2, N] and control [4, N] tensors, refilled in place for every block.
    std::vector<c10::IValue> inputs;
    int blockSize;
    double sampleRate;
    std::vector<float*> inputRows;
    std::vector<float*> paramRows;
    // What a failed block queues: a block of zeros per output channel.
    std::vector<float> silence;
    FailedBlockReport failureReport;
    std::uint64_t lastFailureResetCount = 0;

    JUCE_DECLARE_NON_COPYABLE(BackgroundProcess)
};
