// varelon-model-checker: loads a model file the way the app would and calls each of its four methods once,
// so that a file which crashes or hangs the model runtime takes down this process instead of the app.
//
// Usage: varelon-model-checker <sample rate> <block size>, with the model file as standard input.
// Exit status 0: the app may load the file. Exit status 1: the runtime refused the file; standard output
// then holds its description and message. Anything else (a signal, a time-out) means the file is unsafe.

#include "ModelError.h"

#include <ATen/Parallel.h>
#include <torch/script.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{
constexpr int accepted = 0;
constexpr int refused = 1;
constexpr int badUsage = 2;

void writeAll(int descriptor, const std::string& text)
{
    for (size_t written = 0; written < text.size();)
    {
        const auto result = ::write(descriptor, text.data() + written, text.size() - written);
        if (result <= 0)
            return;
        written += static_cast<size_t>(result);
    }
}

// A model's own failures are the app's to handle; only what this process survives matters here.
template <typename Call> void callIgnoringErrors(Call&& call)
{
    try
    {
        c10::InferenceMode inferenceMode;
        call();
    }
    catch (const std::exception&)
    {
    }
}

// _exit: neither the runtime's static destructors nor a sanitizer's exit-time checks can change the verdict.
[[noreturn]] void finish(int status)
{
    std::_Exit(status);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        finish(badUsage);
    const int sampleRate = std::atoi(argv[1]);
    const int blockSize = std::max(0, std::atoi(argv[2]));

    // The verdict keeps standard output to itself; whatever a model prints goes to standard error.
    const int verdict = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

    // The app's runtime settings, so the methods run as they will there.
    torch::jit::getProfilingMode() = false;
    torch::jit::setGraphExecutorOptimize(true);
    at::set_num_threads(1);

    torch::jit::Module module;
    try
    {
        module = torch::jit::load("/proc/self/fd/" + std::to_string(STDIN_FILENO));
        module.train(false);
    }
    catch (const std::exception& error)
    {
        writeAll(verdict, describeModelError(error));
        finish(refused);
    }

    callIgnoringErrors(
        [&] {
            module.get_method("set_daw_sample_rate_and_buffer_size")({sampleRate, blockSize});
        });
    callIgnoringErrors([&] { module.get_method("calc_min_delay_samples")({}); });
    callIgnoringErrors([&] { module.get_method("reset")({}); });
    callIgnoringErrors(
        [&] {
            module.get_method("forward_bt")({torch::zeros({2, blockSize}), torch::zeros({4, blockSize})});
        });
    finish(accepted);
}
