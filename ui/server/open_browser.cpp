#include "handlers.h"
#include "log_line.h"
#include "url_codec.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varelon::server
{
namespace
{
// The desktop's "open this with its default application" command.
constexpr const char* openCommand = "xdg-open";

// The command as posix_spawnp finds it: the first executable file of that name on the search path
// ("/bin:/usr/bin" without one); empty when there is none.
std::string findOpenCommand()
{
    const char* searchPath = std::getenv("PATH");
    const std::string folders = searchPath != nullptr ? searchPath : "/bin:/usr/bin";
    for (std::size_t start = 0;;)
    {
        const auto end = folders.find(':', start);
        const auto folder = folders.substr(start, end == std::string::npos ? end : end - start);
        const auto candidate = (folder.empty() ? std::string(".") : folder) + "/" + openCommand;
        struct stat status
        {
        };
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

// The forked go-between, which may only make system calls: starts the command, waits for it and writes
// its wait status to `report`. Killed when the command outlasts the wait, it leaves the command to the
// system, so no process of ours waits for a browser.
[[noreturn]] void runGoBetween(const char* command, char* const* arguments, int report)
{
    // The command, and the browser it may start and leave running, get nothing of ours but the standard
    // streams: no client sockets, listeners or files, whatever another thread opened meanwhile. The
    // report pipe closes on exec.
    const auto kept = static_cast<unsigned>(report);
    if (kept > STDERR_FILENO + 1)
        ::close_range(STDERR_FILENO + 1, kept - 1, 0);
    ::close_range(std::max<unsigned>(kept + 1, STDERR_FILENO + 1), ~0u, 0);
    const pid_t child = ::fork();
    if (child == 0)
    {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(command, arguments, environ);
        ::_exit(127);
    }
    if (child > 0)
    {
        int status = 0;
        pid_t ended = -1;
        do
            ended = ::waitpid(child, &status, 0);
        while (ended < 0 && errno == EINTR);
        if (ended == child && ::write(report, &status, sizeof(status)) != sizeof(status))
            ::_exit(1); // nobody reads the report any more
    }
    ::_exit(0);
}

// Reads the command's wait status; nullopt when none comes within `limit`.
std::optional<int> readReport(int report, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd entry{report, POLLIN, 0};
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int result = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (result > 0)
            break;
        if (result == 0 || errno != EINTR)
            return std::nullopt;
    }
    int status = 0;
    ssize_t count = -1;
    do
        count = ::read(report, &status, sizeof(status));
    while (count < 0 && errno == EINTR);
    return count == sizeof(status) ? std::optional<int>(status) : std::nullopt;
}

// Runs the command with `value` as its only argument through a go-between process and waits at most
// `limit` for it; its wait status, or nullopt when it runs on or could not start. Whatever happens, the
// go-between is reaped before this returns.
std::optional<int> runOpenCommand(const std::string& command, const std::string& value,
                                  std::chrono::milliseconds limit)
{
    // Built before the fork: the go-between may not allocate.
    char* const arguments[] = {const_cast<char*>(openCommand), const_cast<char*>(value.c_str()), nullptr};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::nullopt;
    // The go-between starts with every signal blocked, so no handler of the application runs in it; the
    // command starts with none blocked (the server's threads block SIGPIPE).
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t goBetween = ::fork();
    if (goBetween == 0)
        runGoBetween(command.c_str(), arguments, report[1]);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);

    std::optional<int> status;
    if (goBetween > 0)
    {
        status = readReport(report[0], limit);
        if (!status)
            ::kill(goBetween, SIGKILL); // the command runs on, now the system's
        while (::waitpid(goBetween, nullptr, 0) < 0 && errno == EINTR)
        {
        }
    }
    ::close(report[0]);
    return status;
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

/** One of a bounded number of places, held for a scope: granted while fewer than `most` are held. */
class WaitingPlace
{
public:
    WaitingPlace(std::atomic<std::size_t>& held, std::size_t most) : held(held), granted(held++ < most) {}
    ~WaitingPlace() { --held; }
    WaitingPlace(const WaitingPlace&) = delete;
    WaitingPlace& operator=(const WaitingPlace&) = delete;

    bool isGranted() const { return granted; }

private:
    std::atomic<std::size_t>& held;
    const bool granted;
};
} // namespace

RouteHandler OpenBrowser(std::chrono::milliseconds waitLimit, std::size_t mostWaiting)
{
    auto waiting = std::make_shared<std::atomic<std::size_t>>(0);
    return [waitLimit, mostWaiting, waiting](Request& request, const std::string&)
    {
        const auto value = firstQueryValue(request.rawQuery, "ext");
        writeErrorLine(value);
        // A leading "-" would be an option, and a NUL would cut the argument short.
        if ((!value.empty() && value.front() == '-') || value.find('\0') != std::string::npos)
            return textResponse({});
        const auto command = findOpenCommand();
        if (command.empty())
            return textResponse({}); // a missing command is not the page's problem
        // Each wait holds a process of ours: past the bound nothing starts, and the page hears at once
        // what it hears of a command that runs on.
        const WaitingPlace place(*waiting, mostWaiting);
        if (!place.isGranted())
        {
            writeErrorLine(std::string(openCommand) + ": not started: already waiting for " +
                           std::to_string(mostWaiting));
            return textResponse({});
        }
        if (const auto status = runOpenCommand(command, value, waitLimit))
            return answerFromStatus(*status);
        return textResponse({}); // still running, as it does while it shows what it opened
    };
}
} // namespace varelon::server
