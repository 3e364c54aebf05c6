#include "log_line.h"

#include <cstdio>

namespace varelon::server
{
std::string logPrefix(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    const auto length = std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(text, length);
}

std::string escapeControlCharacters(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f)
        {
            escaped += c;
            continue;
        }
        char code[5];
        std::snprintf(code, sizeof(code), "\\x%02x", byte);
        escaped += code;
    }
    return escaped;
}

void writeErrorLine(const std::string& text)
{
    const auto line = logPrefix(std::time(nullptr)) + escapeControlCharacters(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void writeOutputLine(const std::string& line)
{
    // One fwrite holds the stream's lock for the whole line.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}
} // namespace varelon::server
