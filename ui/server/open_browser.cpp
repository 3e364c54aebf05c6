#include "handlers.h"
#include "log_line.h"
#include "url_codec.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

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
    pid_t child = 0;
    if (::posix_spawnp(&child, openCommand, nullptr, nullptr, arguments, environ) != 0)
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
