#include "os_error.h"

#include <cctype>
#include <cstring>

namespace varelon::server
{
std::string osErrorText(int errorNumber)
{
    char buffer[256];
    // GNU strerror_r: returns a pointer that may or may not be the buffer.
    std::string text = strerror_r(errorNumber, buffer, sizeof(buffer));
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string pathErrorText(const std::string& call, const std::string& path, int errorNumber)
{
    return call + " " + path + ": " + osErrorText(errorNumber);
}
} // namespace varelon::server
