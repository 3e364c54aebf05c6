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

void writeErrorLine(const std::string& text)
{
    const auto line = logPrefix(std::time(nullptr)) + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void writeOutputLine(const std::string& line)
{
    // One fwrite holds the stream's lock for the whole line.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}
} // namespace varelon::server
