#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace varelon::server
{
/** The time as an HTTP date in GMT ("Sun, 06 Nov 1994 08:49:37 GMT"). Any thread; allocates. */
std::string formatHttpDate(std::time_t when);

/** Parses the three date forms HTTP/1.1 accepts (IMF-fixdate, RFC 850, asctime); nothing when the
    text is none of them. Any thread.
*/
std::optional<std::time_t> parseHttpDate(const std::string& text);

/** The local time in the access log's form: "02/Jan/2006:15:04:05 -0700". Any thread; allocates. */
std::string formatCommonLogTime(std::time_t when);
} // namespace varelon::server
