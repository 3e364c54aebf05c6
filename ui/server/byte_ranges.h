#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varelon::server
{
/** One satisfiable byte range of a representation. */
struct ByteRange
{
    std::uint64_t start = 0;
    std::uint64_t length = 0;

    /** "bytes <first>-<last>/<size>". Any thread; allocates. */
    std::string contentRange(std::uint64_t size) const;
};

/** The ranges a "Range" header asks of a representation of `size` bytes. */
struct RangeRequest
{
    enum class Outcome
    {
        whole,        ///< no header, or every range ignored: send everything
        ranges,       ///< send `ranges`
        invalid,      ///< malformed header: 416 "invalid range"
        unsatisfiable ///< no range overlaps: 416 with "Content-Range: bytes */size"
    };
    Outcome outcome = Outcome::whole;
    std::vector<ByteRange> ranges;
};

/** Parses a "Range" header value ("bytes=0-99,200-,-50") against a size. Ranges reaching past the end
    are cut to it; ranges that start past it are skipped; ranges whose total exceeds the size are ignored
    as a whole. Any thread; allocates.
*/
RangeRequest parseRangeHeader(const std::string& header, std::uint64_t size);

/** A fresh random boundary for a "multipart/byteranges" body. Any thread; allocates. */
std::string makeMultipartBoundary();

/** The text in front of the `index`th part of a multipart body and the text that closes the body.
    Any thread; allocates.
*/
std::string multipartPartHeader(const std::string& boundary, std::size_t index, const ByteRange& range,
                                const std::string& contentType, std::uint64_t size);
std::string multipartClosing(const std::string& boundary);
} // namespace varelon::server
