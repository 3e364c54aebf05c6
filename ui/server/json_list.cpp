#include "json_list.h"

#include <cstdint>

namespace varelon::server
{
namespace
{
// Length of the valid UTF-8 sequence at `i` with its code point, or 0 when the byte there starts none.
std::size_t validSequenceLength(const std::string& text, std::size_t i, std::uint32_t& codePoint)
{
    const auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byteAt(i);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, minimum = 0x80, codePoint = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, minimum = 0x800, codePoint = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, minimum = 0x10000, codePoint = lead & 0x07;
    else
        return 0;

    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k)
    {
        if ((byteAt(i + k) & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (byteAt(i + k) & 0x3F);
    }
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    return (codePoint < minimum || codePoint > 0x10FFFF || surrogate) ? 0 : length;
}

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
        const auto length = validSequenceLength(text, i, codePoint);
        if (length == 0)
        {
            out += "\\ufffd";
            ++i;
        }
        else if (codePoint == 0x2028 || codePoint == 0x2029)
        {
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
        if (i > 0)
            out += ',';
        appendJsonString(out, names[i]);
    }
    return out + "]";
}
} // namespace varelon::server
