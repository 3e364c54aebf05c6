#pragma once

#include "http_message.h"

#include <string>

namespace varelon::server
{
/** One request in the Common Log Format, with its line feed:
    host - user [02/Jan/2006:15:04:05 -0700] "GET /path HTTP/1.1" 200 1234
    The size is `bodyBytes`, the body bytes sent; control characters of the user name and the target are
    escaped. Any thread; allocates.
*/
std::string commonLogLine(const Request& request, http::status status, std::uint64_t bodyBytes);

/** The access-log layer: writes the line of each request that `inner` answers to standard output once
    the connection has sent the answer, with the status and body bytes it really sent: an answer cut
    short shows as such, and one the connection replaced with a refusal (a malformed request body) shows
    the refusal. An answer that never reaches a connection is logged whole (none for HEAD) when it is
    dropped. A request whose handling throws leaves no line. Connection thread.
*/
Handler accessLogLayer(Handler inner);
} // namespace varelon::server
