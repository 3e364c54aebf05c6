/*
 * Runs the checker executable on a model file in a child process and turns its exit into a
 * verdict. checkModel spawns it with the file as standard input and a pipe as standard output,
 * reads the pipe until it closes, then polls waitpid. Each pass checks shouldStop and the
 * deadline, and kills and reaps the child when either fires. verdictOf accepts exit 0, passes on
 * the checker's text for exit 1, and calls anything else a crash.
 */
#include "ModelChecker.h"

#include "ModelFile.h"

#include <juce_core/juce_core.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
constexpr auto checkerName = "varelon-model-checker";
constexpr auto pollInterval = std::chrono::milliseconds(50);
constexpr auto reapInterval = std::chrono::milliseconds(5);
// The runtime's messages are short; a model cannot flood the log through them.
constexpr size_t maxMessageBytes = 64 * 1024;
constexpr int checkerRefused = 1;

juce::File checkerExecutable()
{
    return juce::File::getSpecialLocation(juce::File::currentExecutableFile).getSiblingFile(checkerName);
}

void killAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    // Retries only a wait interrupted by a signal, so the killed child is reaped and leaves no
    // zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
    {
    }
}

// Waits up to `wait` for output and appends what came; false (with the pipe closed) once it has ended.
bool readOutput(int readEnd, std::string& output, std::chrono::milliseconds wait)
{
    pollfd watched{readEnd, POLLIN, 0};
    // The added millisecond keeps a wait truncated to 0 ms from returning at once; a timeout or a
    // poll error leaves the pipe open.
    if (::poll(&watched, 1, static_cast<int>(wait.count()) + 1) <= 0)
        return true;
    char buffer[4096];
    const auto received = ::read(readEnd, buffer, sizeof(buffer));
    if (received < 0 && errno == EINTR)
        return true;
    // End of file (0), or a read error other than EINTR, closes the pipe and ends reading.
    if (received <= 0)
    {
        ::close(readEnd);
        return false;
    }
    // Reading goes on past the cap and discards the excess, so the cap never leaves the pipe full.
    const auto room = maxMessageBytes - std::min(maxMessageBytes, output.size());
    output.append(buffer, std::min(static_cast<size_t>(received), room));
    return true;
}

ModelCheck refusal(std::string message)
{
    return {false, std::move(message)};
}

ModelCheck verdictOf(int status, std::string output)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {true, {}};
    if (WIFEXITED(status) && WEXITSTATUS(status) == checkerRefused && !output.empty())
        return refusal(std::move(output));
    return refusal("the model checker crashed");
}
} // namespace

ModelCheck checkModel(const ModelFile& file, int sampleRate, int blockSize,
                      std::chrono::milliseconds timeLimit, const std::function<bool()>& shouldStop)
{
    const auto executable = checkerExecutable();
    if (!executable.existsAsFile())
        return refusal("the model checker was not found: " + executable.getFullPathName().toStdString());

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return refusal(std::string("the model checker could not be started: ") + std::strerror(errno));
    const int readEnd = ends[0];
    // Moved above descriptor 2, so the first dup2 onto standard input cannot overwrite it before
    // it is duplicated onto standard output.
    const int writeEnd = clearOfStandardDescriptors(ends[1]);

    // The file is the checker's standard input and the pipe its standard output; nothing else of ours
    // reaches it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, file.descriptor(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO);
    // Closes inherited descriptors from 3 up in the child; the dup2 copies lose close-on-exec, so
    // only 0 to 2 reach the checker.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    const auto path = executable.getFullPathName().toStdString();
    const auto rateArgument = std::to_string(sampleRate);
    const auto blockArgument = std::to_string(blockSize);
    char* const arguments[] = {const_cast<char*>(path.c_str()), const_cast<char*>(rateArgument.c_str()),
                               const_cast<char*>(blockArgument.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(writeEnd);
    if (spawned != 0)
    {
        ::close(readEnd);
        return refusal(std::string("the model checker could not be started: ") + std::strerror(spawned));
    }

    // The checker's output ends when it exits (or closes it); then it is reaped.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    std::string output;
    bool outputOpen = true;
    int status = 0;
    for (;;)
    {
        if (!outputOpen)
        {
            // Reaped only once the pipe has closed; until then the deadline still applies.
            const auto reaped = ::waitpid(pid, &status, WNOHANG);
            if (reaped == pid)
                break;
            if (reaped < 0 && errno != EINTR)
                return refusal("the model checker crashed");
        }
        const bool stop = shouldStop();
        const auto remaining = deadline - std::chrono::steady_clock::now();
        if (stop || remaining <= std::chrono::steady_clock::duration::zero())
        {
            killAndReap(pid);
            if (outputOpen)
                ::close(readEnd);
            return refusal(stop ? "the model check was stopped" : "the model checker timed out");
        }
        // Each read waits at most 50 ms, or less when the deadline is nearer.
        if (outputOpen)
            outputOpen = readOutput(
                readEnd, output,
                std::min(std::chrono::duration_cast<std::chrono::milliseconds>(remaining), pollInterval));
        else
            std::this_thread::sleep_for(reapInterval);
    }
    return verdictOf(status, std::move(output));
}
