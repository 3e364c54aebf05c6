#pragma once

#include <string_view>

/** The XML text of a saved state block: after the magic number "VC2!" and a little-endian length,
    as many bytes as the length gives and the block holds, cut at the first zero byte.
    Empty when the block is too short, has another magic number or a length that is not positive.
    Any thread; allocates nothing. The view points into data.
*/
std::string_view savedStateText(const void* data, int sizeInBytes) noexcept;

/** Whether text has the shape of a state the processor writes, so that the framework's XML parser may
    safely be given it: at most 64 KiB of valid UTF-8; an optional XML declaration; one root element whose
    children are empty elements ("<Tag a="v"/>", at most 16 attributes each, no name twice, double-quoted
    values with only the five predefined and numeric character references); whitespace between tags and
    nothing else. No DTD, entity definition, comment, processing instruction, CDATA or text gets through,
    and no value holds a control character (U+0000 to U+001F, U+007F to U+009F), raw or as a reference.
    A single pass without recursion: hostile text costs time in proportion to its length.
    Any thread; allocates nothing.
*/
bool isFlatStateXml(std::string_view text) noexcept;
