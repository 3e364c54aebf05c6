#pragma once

#include <torch/script.h>

#include <cstdint>
#include <string>

/** TorchScript modules for the tests, the benchmark and the example models, built from source text with
    torch::jit::Module::define. Save one with `module.save(path)`.

    Unless a builder says otherwise, a module offers the four methods a model needs:
    "forward_bt" (x [2, N], c [4, N]) returning x delayed by `latency` samples and scaled by `gain`,
    "set_daw_sample_rate_and_buffer_size" returning 0, "calc_min_delay_samples" returning `latency` and
    "reset" clearing the delay. "set_daw_sample_rate_and_buffer_size" keeps the block size in "block_size".
    Every call appends to the string list attribute "calls" ("set 48000 512",
    "reset", "forward"), and "forward_count" counts the "forward_bt" calls. The examples for users keep
    no such record: they play for hours.
*/
namespace model_fixtures
{
/** x × gain, delayed by latency samples, which calc_min_delay_samples reports. Keeps copies of its last
    inputs in the attributes "last_x" and "last_c".
*/
torch::jit::Module gain(double gain = 1.0, std::int64_t latency = 0);

/** "forward_bt" returns None. */
torch::jit::Module none();

/** "forward_bt" raises on its call-th call (counted from 1), or on every call when call is 0. */
torch::jit::Module failingOnCall(std::int64_t call);

/** "forward_bt" returns this TorchScript expression of x (input), c (controls) and n (block size),
    declared with this return type, e.g. ("x[0]", "Tensor") or ("7", "int").
*/
torch::jit::Module returning(const std::string& expression, const std::string& returnType);

/** "calc_min_delay_samples" returns this expression with this return type, e.g. ("2.5", "float"). */
torch::jit::Module latencyReturning(const std::string& expression, const std::string& returnType);

/** Only "forward_bt" (identity); the other three methods are missing. */
torch::jit::Module forwardOnly();

/** "set_daw_sample_rate_and_buffer_size" returns None instead of an integer. */
torch::jit::Module configurationReturningNone();

/** Keeps a running count in a tensor attribute "state": each "forward_bt" adds 1 to it and returns x + state;
    "reset" zeroes it in place.
*/
torch::jit::Module stateful();

/** Two 1-D convolutions (2 → channels → 2, kernel taps each, odd kernel) with fixed pseudo-random
    weights: a model whose cost grows with channels × kernel.
*/
torch::jit::Module convolution(std::int64_t channels, std::int64_t kernel);

/** x × gain, worked out in a task that "forward_bt" forks and waits for (fork and torch.wait). */
torch::jit::Module forkingGain(double gain = 1.0);

/** "forward_bt" fills a tensor of 512 MiB, which shows in the resident size of the process, and then never
    returns; inForkedTask: it does so in a task that it forks and waits for.
*/
torch::jit::Module residentAndEndless(bool inForkedTask);

/** "forward_bt" never returns (it counts for ever). */
torch::jit::Module endless();

// Models written to get past the model check: each misbehaves in one method, and only when a
// condition holds.

/** What a misbehaving model does. */
enum class Misdeed
{
    divideInt64MinByMinusOne, // on an int64 tensor: the process gets SIGFPE
    loopForever,
    allocate30GiB, // and fills it with zeros
    raiseAnError,  // "fixture failure"
};

/** A gain() model whose method named `method` (one of the four) commits misdeed whenever the
    TorchScript condition holds, after the method's own bookkeeping: self.forward_count counts the
    "forward_bt" calls (this one included) and self.block_size is the block size last configured (0 before).
    E.g. ("forward_bt", "self.forward_count >= 2", Misdeed::loopForever) hangs from its second call on.
*/
torch::jit::Module misbehaving(const std::string& method, const std::string& condition, Misdeed misdeed);

// Models that harm the app that runs them in ways a check cannot see ahead.

/** "forward_bt" keeps its input (a gain of 1); "reset" resizes what it kept to [2, 1000000], which frees the
    storage of the tensor it was given.
*/
torch::jit::Module keepingInputResizedOnReset();

/** From its call-th "forward_bt" on, sets its tensor attribute "entered" to 1 and then loops until its
    tensor attribute "gate" is nonzero (a test opens it through the module's attribute); otherwise a gain
   of 1.
*/
torch::jit::Module hangingFromCall(std::int64_t call);

/** Saves module to path with the archive's record `record` (e.g. "constants.pkl") replaced by contents:
    a damaged model file, as a broken download or a hostile sender makes one.
*/
void saveWithRecord(const torch::jit::Module& module, const std::string& path, const std::string& record,
                    const std::string& contents);

/** Example for users: a gain of 2 × p1 (unity at the default p1 = 0.5). */
torch::jit::Module exampleGain();

/** Example for users: tanh soft clipping driven by p1 (1× to 10× drive), level kept by p2. */
torch::jit::Module exampleSoftClip();

/** Writes the examples into folder (created when missing): "gain.pt", "soft_clip.pt" and
    "delay.pt" (a 100 ms delay at 48 kHz that reports its 4800 samples of latency).
*/
void writeExampleModels(const std::string& folder);
} // namespace model_fixtures
