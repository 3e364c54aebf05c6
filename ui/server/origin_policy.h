#pragma once

#include "http_message.h"

#include <string>

namespace varelon::server
{
/** Who may talk to the server: its own origins (http://127.0.0.1, localhost and [::1] on its port) and
    those of an optional development host; and only through a loopback "Host". */
struct OriginPolicy
{
    unsigned short port = 0;     ///< the server's bound port
    std::string developmentHost; ///< empty: none; else "http://<host>" with any or no port is allowed
};

/** The development host from the environment variable VARELON_DEV_SERVER_IP (empty when unset).
    Any thread; reads the environment.
*/
std::string developmentHostFromEnvironment();

/** Whether `origin` ("http://host:port", as browsers send it) is one that `policy` allows. Any thread. */
bool isAllowedOrigin(const std::string& origin, const OriginPolicy& policy);

/** Whether the request may reach the server at all. It may not when its "Host" is no loopback name or
    address (DNS rebinding), when its "Origin" or the origin of its "Referer" is present and not allowed,
    or when its "Sec-Fetch-Site" says another site sent it ("cross-site", "same-site") and neither of
    those headers names an allowed origin. Requests without any of these headers (clients other than
    browsers) and same-origin ones pass. Any thread; allocates.
*/
bool isAllowedSource(const Request& request, const OriginPolicy& policy);
} // namespace varelon::server
