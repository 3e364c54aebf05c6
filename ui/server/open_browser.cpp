#include "handlers.h"
#include "log_line.h"
#include "url_codec.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varelon::server
{
namespace
{
// The desktop's "open this with its default application" command.
constexpr const char* openCommand = "xdg-open";

void runOpenCommand(const std::string& value)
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
        return; // a missing command is not the page's problem
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
}
} // namespace

RouteHandler OpenBrowser()
{
    return [](Request& request, const std::string&)
    {
        const auto value = firstQueryValue(request.rawQuery, "ext");
        writeErrorLine(value);
        // A leading "-" would be an option, and a NUL would cut the argument short.
        if ((value.empty() || value.front() != '-') && value.find('\0') == std::string::npos)
            runOpenCommand(value);
        return textResponse({});
    };
}
} // namespace varelon::server
