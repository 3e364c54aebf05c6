#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace torch::jit
{
struct Module;
}

/** The calls the app makes into a model before it plays, shared by the model wrapper and the model
    checker so that a check makes exactly the calls the app will make, in the same order and at the same
    settings. Every call runs under inference mode. Nothing here takes a lock: the wrapper holds the
    model lock around these calls, and the checker is alone with its module.

    Any thread but the audio thread.
*/
namespace model_preparation
{
/** Both preparations (a load and a change of device settings) warm a model up for this long. */
constexpr double warmUpSeconds = 0.5;
/** A warm-up that takes longer shows a model too slow for real time: more calls only hold up the thread
    that prepares it.
*/
constexpr auto warmUpTimeLimit = std::chrono::seconds(2);

/** The runtime settings every model runs under: profiling off, graph optimisation on, the arithmetic and
    the tasks a model forks on the calling thread alone (one_thread_math::apply). Process-wide; made before
    the first model is loaded.
*/
void applyRuntimeSettings();

/** Calls "set_daw_sample_rate_and_buffer_size". "" or the log text "error setting sr and buffer size of
    the model\n", description, LF, message.
*/
std::string configure(torch::jit::Module& module, int sampleRate, int blockSize);

/** Calls "reset"; errors are dropped: a model without a working reset simply keeps its state. */
void reset(torch::jit::Module& module);

/** Calls "calc_min_delay_samples": the latency limited to what the dry delay line holds (0 .. 95999);
    0 when the model gives none or fails.
*/
int latency(torch::jit::Module& module);

/** How a warm-up ended. */
struct WarmUp
{
    /** False when it ended for the time limit. */
    bool inTime = true;
    /** The failed call's description and message, joined by LF; empty when no call failed. */
    std::string error;
};

/** "reset", then up to maxCalls "forward_bt" calls on silent blocks of blockSize samples, ending after
    the first failure, the eighth call that returns a tensor, the call that brings the time spent to
    timeLimit or the call during which shouldStop became true; then "reset" again.
*/
WarmUp warmUp(torch::jit::Module& module, int maxCalls, int blockSize, std::chrono::milliseconds timeLimit,
              const std::function<bool()>& shouldStop);

/** Whether a device's settings can be played: blocks of at least one sample, and a rate of at least 1 Hz
    that the model can be told as a 32-bit integer. Any other (0, negative, NaN, infinite) plays nothing:
    no model is checked, configured or called at it.
*/
bool playableSettings(double sampleRate, int blockSize);

/** Silent blocks that last warmUpSeconds, and at least one however long a block lasts; none at settings
    that are not playable.
*/
int warmUpCallCount(double sampleRate, int blockSize, double warmUpSeconds);

/** What a preparation reports. */
struct Preparation
{
    /** configure's log text. */
    std::string configurationEntry;
    WarmUp warmUp;
};

/** configure (the rate truncated), then warmUp for warmUpSeconds of silent blocks within warmUpTimeLimit. */
Preparation prepare(torch::jit::Module& module, double sampleRate, int blockSize, double warmUpSeconds,
                    const std::function<bool()>& shouldStop);
} // namespace model_preparation
