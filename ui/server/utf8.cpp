/*
 * Checks one UTF-8 sequence at a time: the lead byte fixes the length, the smallest allowed value
 * and its payload bits, each continuation byte adds six bits, and the result is then
 * range-checked.
 */
#include "utf8.h"

namespace varelon::server
{
std::size_t utf8SequenceLength(const std::string& text, std::size_t i, std::uint32_t& codePoint)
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
    // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800, so 0 is returned; F4
    // 90 80 80 gives 0x110000, above 0x10FFFF.
    return (codePoint < minimum || codePoint > 0x10FFFF || surrogate) ? 0 : length;
}
} // namespace varelon::server
