/*
 * Rewrites a UTF-8 string byte by byte so that control characters, backslashes and line separators
 * become visible escapes, keeping each log entry on one line.
 */
#include "EscapedForLog.h"

#include <cstdio>

namespace
{
std::string hexEscape(const char* format, unsigned value)
{
    char escaped[16];
    std::snprintf(escaped, sizeof(escaped), format, value);
    return escaped;
}
} // namespace

std::string escapedForLog(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Past the end these read as 0, which no multibyte case matches, so a truncated sequence
        // at the end is copied unchanged.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0u;
        if (byte == '\\')
            escaped += "\\\\";
        else if (byte == '\n')
            escaped += "\\n";
        else if (byte == '\r')
            escaped += "\\r";
        else if (byte == '\t')
            escaped += "\\t";
        else if (byte < 0x20 || byte == 0x7f)
            escaped += hexEscape("\\x%02x", byte);
        else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) // U+0080..U+009F, NEL among them
        {
            escaped += hexEscape("\\u%04x", next);
            ++i;
        }
        else if (byte == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) // U+2028, U+2029
        {
            escaped += hexEscape("\\u%04x", 0x2000u + third - 0x80u);
            i += 2;
        }
        else
            escaped += static_cast<char>(byte);
    }
    return escaped;
}
