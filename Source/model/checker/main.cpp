// varelon-model-checker: the model checker service. It pays the runtime's start once, then keeps one
// check process forked and ready (CheckProcess), which takes the app's next request, so that a file which
// crashes, hangs or exhausts the model runtime takes down that process instead of the app. The service
// itself never runs a model: no runtime thread exists when it forks.
//
// Usage: varelon-model-checker, with the request socket (ModelCheckProtocol.h) as standard input. It ends
// when the app closes the request socket.

#include "CheckProcess.h"
#include "ModelPreparation.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace
{
constexpr int badUsage = 2;

// True once the check process has taken a request; false when it ended without one.
bool waitUntilTaken(int taken)
{
    char mark = 0;
    auto count = ::read(taken, &mark, 1);
    while (count < 0 && errno == EINTR)
        count = ::read(taken, &mark, 1);
    return count == 1;
}
} // namespace

int main(int argc, char**)
{
    if (argc != 1)
        std::_Exit(badUsage);
    const int requests = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (requests < 0)
        std::_Exit(badUsage);
    // Nothing reads the app's standard input; whatever a model prints goes to standard error.
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(nothing, STDIN_FILENO);
    ::close(nothing);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

    // Made here, inherited by every check: the settings the app runs its models under.
    model_preparation::applyRuntimeSettings();
    prepareTheRuntime();
    // The kernel reaps the check processes as they end.
    std::signal(SIGCHLD, SIG_IGN);

    for (;;)
    {
        int taken[2];
        if (::pipe2(taken, O_CLOEXEC) != 0)
            std::_Exit(EXIT_FAILURE);
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::close(taken[0]);
            runCheckProcess(requests, taken[1]);
        }
        ::close(taken[1]);
        // A check process that ends without a request found the request socket closed: so does the service.
        // (A failed fork ends the service too; the app starts it again.)
        const bool next = pid > 0 && waitUntilTaken(taken[0]);
        ::close(taken[0]);
        if (!next)
            std::_Exit(0);
    }
}
