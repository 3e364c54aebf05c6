#pragma once

#include "ModelError.h"
#include "ModelPreparation.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The runtime's types stay out of this header, so the processor and the editor need no libtorch headers.
namespace c10
{
struct IValue;
}
namespace torch::jit
{
struct Module;
}

/** The model wrapper: holds the current TorchScript module and makes every call into it.

    One module, one user at a time: every method takes the wrapper's lock, and callers that need
    several steps in a row (a load followed by its preparation) hold getLock() across them.
    Every call into the module runs under inference mode, so state the model keeps between calls
    is always created and updated the same way.
    Never used by the audio thread. Owned by the processor; lives as long as it.
*/
class Varelon
{
public:
    /** Message thread. Switches the runtime's profiling mode off and graph optimisation on, and runs each
        model call on the calling thread alone (one intra-op thread).
    */
    Varelon();
    ~Varelon();

    /** The lock guarding the module; recursive. Hold it to keep several calls together. */
    juce::CriticalSection& getLock() noexcept { return lock; }

    /** Any thread but the audio thread; takes the model lock, blocks for the whole load.
        Replaces the module with the file's, in evaluation mode. On failure the previous module stays
        (or the new one, if only the switch to evaluation mode failed) and the result is the log text:
        "error loading the model\n", the description, a line break and the message. Empty on success.
    */
    std::string load(const std::string& path);

    /** Any thread but the audio thread; takes the model lock. Drops the module: every later call fails as
        before the first load.
    */
    void unload();

    /** Any thread but the audio thread; takes the model lock. Calls "set_daw_sample_rate_and_buffer_size".
        Returns "" or the log text "error setting sr and buffer size of the model\n", description, LF,
       message.
    */
    std::string set_daw_sample_rate_and_buffer_size(int sampleRate, int blockSize);

    /** Any thread but the audio thread; takes the model lock. Calls "reset"; errors are dropped. */
    void reset();

    /** Any thread but the audio thread; takes the model lock. The model's latency in samples, limited
        to what the dry delay line holds (0 .. 95999); 0 when the model gives none or fails.
    */
    int calc_min_delay_samples();

    /** Any thread but the audio thread; takes the model lock. The warm-up of model_preparation::warmUp,
        with a failed call reported on standard error. Returns false when it ended for the time limit.
    */
    bool warmUp(int maxCalls, int blockSize, std::chrono::milliseconds timeLimit,
                const std::function<bool()>& shouldStop);

    /** Any thread but the audio thread; takes the model lock. The preparation the model checker makes
        too (model_preparation::prepare), with a failed warm-up call reported on standard error.
    */
    model_preparation::Preparation prepare(double sampleRate, int blockSize, double warmUpSeconds,
                                           const std::function<bool()>& shouldStop);

    /** Any thread but the audio thread; takes the model lock. Calls "forward_bt" with the two input
        tensors; throws whatever the model or the runtime raises.
    */
    c10::IValue forward_bt(const std::vector<c10::IValue>& inputs);

    /** Any thread; takes the model lock. A handle on the current module (empty before the first load),
        for looking at a model's own attributes.
    */
    torch::jit::Module currentModule() const;

private:
    std::unique_ptr<torch::jit::Module> module;
    juce::CriticalSection lock;

    JUCE_DECLARE_NON_COPYABLE(Varelon)
};
