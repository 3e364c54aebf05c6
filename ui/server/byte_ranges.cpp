/*
 * Turns a "Range" header value into byte ranges cut to a representation's size, and builds the
 * text that frames a "multipart/byteranges" body. parseRangeHeader decides the outcome, and each
 * range it returns has a length of at least 1, which ByteRange::contentRange relies on. For a
 * multipart body a caller makes one boundary, puts multipartPartHeader before each part with index
 * counting from 0, and ends with multipartClosing.
 */
#include "byte_ranges.h"

#include "text_items.h"

#include <algorithm>
#include <random>

namespace varelon::server
{
namespace
{
bool parseNumber(const std::string& text, std::uint64_t& value)
{
    // At most 18 digits keeps every accepted value below 10^18, so stoull cannot overflow; signs,
    // blanks and empty text are refused before stoull sees them.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoull(text);
    return true;
}
} // namespace

std::string ByteRange::contentRange(std::uint64_t size) const
{
    // The last byte is start + length - 1, e.g. {100, 50} on a 1000-byte file gives "bytes
    // 100-149/1000".
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
}

RangeRequest parseRangeHeader(const std::string& header, std::uint64_t size)
{
    using Outcome = RangeRequest::Outcome;
    RangeRequest request;
    if (header.empty())
        return request;
    if (header.rfind("bytes=", 0) != 0)
        return {Outcome::invalid, {}};

    bool skippedAny = false;
    // Empty items, as in "bytes=0-9,,20-29", are passed over rather than refused.
    for (const auto& item : splitOn(header.substr(6), ','))
    {
        const auto spec = trimmed(item);
        if (spec.empty())
            continue;

        const auto dash = spec.find('-');
        if (dash == std::string::npos)
            return {Outcome::invalid, {}};
        const auto first = trimmed(spec.substr(0, dash));
        const auto last = trimmed(spec.substr(dash + 1));
        std::uint64_t a = 0, b = 0;

        if (first.empty())
        {
            // A suffix: the last `b` bytes; a suffix of zero bytes selects nothing.
            if (!parseNumber(last, b))
                return {Outcome::invalid, {}};
            if (b == 0 || size == 0)
            {
                skippedAny = true;
                continue;
            }
            // A suffix longer than the file selects all of it: "-500" on 200 bytes gives {0, 200}.
            b = std::min(b, size);
            request.ranges.push_back({size - b, b});
            continue;
        }

        if (!parseNumber(first, a))
            return {Outcome::invalid, {}};
        if (!last.empty() && (!parseNumber(last, b) || b < a))
            return {Outcome::invalid, {}};
        // A start at or past the end skips this range rather than failing; if every range is
        // skipped this way, the outcome is unsatisfiable.
        if (a >= size)
        {
            skippedAny = true;
            continue;
        }
        // An open end or one past the file stops at the last byte: "100-" and "100-999" on 150
        // bytes both give {100, 50}.
        const auto lastByte = last.empty() ? size - 1 : std::min(b, size - 1);
        request.ranges.push_back({a, lastByte - a + 1});
    }

    // Some clients send a range with every request: an empty file is then simply sent whole.
    if (request.ranges.empty())
        return {skippedAny && size > 0 ? Outcome::unsatisfiable : Outcome::whole, {}};

    // Overlapping ranges count twice, so "0-99,0-99" on 150 bytes totals 200 and the whole file is
    // sent.
    std::uint64_t total = 0;
    for (const auto& range : request.ranges)
        total += range.length;
    // More bytes than the file holds: a broken or hostile client; send the file once instead.
    if (total > size)
        return {Outcome::whole, {}};

    request.outcome = Outcome::ranges;
    return request;
}

std::string makeMultipartBoundary()
{
    static const char* hex = "0123456789abcdef";
    std::random_device device;
    std::string boundary;
    // Sixty hex digits, each from the low 4 bits of one random_device draw.
    for (int i = 0; i < 60; ++i)
        boundary += hex[device() & 15];
    return boundary;
}

std::string multipartPartHeader(const std::string& boundary, std::size_t index, const ByteRange& range,
                                const std::string& contentType, std::uint64_t size)
{
    // Parts after the first start with CRLF, which ends the previous part's data before the next
    // delimiter.
    return std::string(index == 0 ? "" : "\r\n") + "--" + boundary +
           "\r\nContent-Range: " + range.contentRange(size) + "\r\nContent-Type: " + contentType + "\r\n\r\n";
}

std::string multipartClosing(const std::string& boundary)
{
    return "\r\n--" + boundary + "--\r\n";
}
} // namespace varelon::server
