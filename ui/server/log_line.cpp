#include "log_line.h"

#include "utf8.h"

#include <algorithm>
#include <cstdint>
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
    const auto appendEscaped = [&escaped](unsigned char byte)
    {
        char code[5];
        std::snprintf(code, sizeof(code), "\\x%02x", byte);
        escaped += code;
    };
    for (std::size_t i = 0; i < text.size();)
    {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80)
        {
            if (byte >= 0x20 && byte != 0x7f)
                escaped += text[i];
            else
                appendEscaped(byte);
            ++i;
            continue;
        }
        // Terminals take C1 controls (U+0080 to U+009F, such as the CSI U+009B) and, in some modes, stray
        // bytes of broken sequences as commands: only well-formed characters above them pass as they are.
        std::uint32_t codePoint = 0;
        const auto length = utf8SequenceLength(text, i, codePoint);
        if (length > 0 && codePoint >= 0xa0)
        {
            escaped.append(text, i, length);
            i += length;
            continue;
        }
        for (const auto end = i + std::max<std::size_t>(length, 1); i < end; ++i)
            appendEscaped(static_cast<unsigned char>(text[i]));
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
