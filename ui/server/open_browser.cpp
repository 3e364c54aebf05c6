#include "handlers.h"
#include "log_line.h"
#include "url_codec.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace varelon::server
{
namespace
{
// The desktop's "open this with its default application" command.
constexpr const char* openCommand = "xdg-open";

// Starts the command with `value` as its only argument; the child's id, or nullopt when it cannot start.
std::optional<pid_t> startOpenCommand(const std::string& value)
{
    char* const arguments[] = {const_cast<char*>(openCommand), const_cast<char*>(value.c_str()), nullptr};
    // The server's threads block SIGPIPE; the command starts with no signal blocked.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    // The command, and the browser it may start and leave running, get nothing of ours but the standard
    // streams: no client sockets, listeners or files, whatever another thread opened meanwhile.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t child = 0;
    const int failed = ::posix_spawnp(&child, openCommand, &actions, &attributes, arguments, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return std::nullopt;
    return child;
}

// Reaps the child if it has ended; its wait status then.
std::optional<int> reapIfEnded(pid_t child)
{
    int status = 0;
    pid_t result = 0;
    do
        result = ::waitpid(child, &status, WNOHANG);
    while (result < 0 && errno == EINTR);
    return result == child ? std::optional<int>(status) : std::nullopt;
}

// Waits at most `limit` for the child to end; its wait status, or nullopt when it still runs.
std::optional<int> waitAtMost(pid_t child, std::chrono::milliseconds limit)
{
    // The descriptor becomes readable when the child ends. Close-on-exec: no spawn inherits it.
    const int childDescriptor = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (childDescriptor >= 0)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        pollfd entry{childDescriptor, POLLIN, 0};
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int result = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (result >= 0 || errno != EINTR)
                break;
        }
        ::close(childDescriptor);
    }
    return reapIfEnded(child);
}

// A command that outlasts the wait (xdg-open may run the browser in the foreground) is reaped as soon as
// it ends, so it leaves no zombie, on a thread that only waits for it.
void reapWhenEnded(pid_t child)
{
    std::thread(
        [child]
        {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
            {
            }
        })
        .detach();
}

// The answer from the command's wait status: only a clean exit is a success.
Response answerFromStatus(int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return textResponse({});
    const auto description = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                               : "killed by signal " + std::to_string(WTERMSIG(status));
    return errorResponse(http::status::internal_server_error, std::string(openCommand) + ": " + description);
}
} // namespace

RouteHandler OpenBrowser(std::chrono::milliseconds waitLimit)
{
    return [waitLimit](Request& request, const std::string&)
    {
        const auto value = firstQueryValue(request.rawQuery, "ext");
        writeErrorLine(value);
        // A leading "-" would be an option, and a NUL would cut the argument short.
        if ((!value.empty() && value.front() == '-') || value.find('\0') != std::string::npos)
            return textResponse({});
        const auto child = startOpenCommand(value);
        if (!child)
            return textResponse({}); // a missing command is not the page's problem
        if (const auto status = waitAtMost(*child, waitLimit))
            return answerFromStatus(*status);
        reapWhenEnded(*child);
        return textResponse({}); // still running, as it does while it shows what it opened
    };
}
} // namespace varelon::server
