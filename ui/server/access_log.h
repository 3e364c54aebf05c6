#pragma once

#include "http_message.h"

#include <string>

namespace varelon::server
{
/** One request in the Common Log Format, with its line feed:
    host - user [02/Jan/2006:15:04:05 -0700] "GET /path HTTP/1.1" 200 1234
    The size is the body bytes the answer sends (none for HEAD); control characters of the user name
    and the target are escaped. Any thread; allocates.
*/
std::string commonLogLine(const Request& request, const Response& response);

/** The access-log layer: once `inner` has answered, writes the request's line to standard output.
    A request whose handling throws leaves no line. Connection thread.
*/
Handler accessLogLayer(Handler inner);
} // namespace varelon::server
