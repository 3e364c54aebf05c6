/*
 * Builds a compact JSON array of strings, escaping each element one byte or UTF-8 sequence at a
 * time so the result can sit inside HTML; ASCII is handled directly, longer sequences are measured
 * through utf8SequenceLength.
 */
#include "json_list.h"

#include "utf8.h"

#include <cstdint>

namespace varelon::server
{
namespace
{
void appendJsonString(std::string& out, const std::string& text)
{
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80)
        {
            switch (c)
            {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
            case '>':
            case '&':
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
                break;
            default:
                if (c < 0x20)
                {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                }
                else
                {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }

        std::uint32_t codePoint = 0;
        const auto length = utf8SequenceLength(text, i, codePoint);
        if (length == 0)
        {
            // A byte that starts no valid sequence becomes one U+FFFD, and only that byte is
            // skipped before the next try.
            out += "\\ufffd";
            ++i;
        }
        else if (codePoint == 0x2028 || codePoint == 0x2029)
        {
            // Both are line terminators in JavaScript source, so they are escaped.
            out += codePoint == 0x2028 ? "\\u2028" : "\\u2029";
            i += length;
        }
        else
        {
            out.append(text, i, length);
            i += length;
        }
    }
    out += '"';
}
} // namespace

std::string jsonStringArray(const std::vector<std::string>& names)
{
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        // Commas go only between elements, so an empty list gives "[]".
        if (i > 0)
            out += ',';
        appendJsonString(out, names[i]);
    }
    return out + "]";
}
} // namespace varelon::server
