#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varelon::server
{
/** The length of the well-formed UTF-8 sequence that starts at byte `i` of `text` (2 to 4), with its code
    point in `codePoint`; 0 when the byte there is ASCII or starts no well-formed sequence (a stray
    continuation byte, an overlong form, a surrogate, a value above U+10FFFF or a cut-off sequence).
    Any thread; never allocates.
*/
std::size_t utf8SequenceLength(const std::string& text, std::size_t i, std::uint32_t& codePoint);
} // namespace varelon::server
