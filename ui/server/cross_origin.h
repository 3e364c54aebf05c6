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

/** The cross-origin layer. A request whose "Host" is no loopback name or address, or whose "Origin" is
    present and not allowed by `policy`, is answered 403 with an empty body before anything else runs,
    preflights included. Allowed requests get the CORS behaviour of a public API: "*" as allowed origin;
    methods GET, POST, PUT, DELETE, PATCH, OPTIONS, HEAD; request headers Accept, Accept-Language,
    Content-Language, Origin, X-Requested-With, Content-Type and Authorization; preflights answered 200
    here. Connection thread; allocates.
*/
Handler crossOriginLayer(Handler inner, OriginPolicy policy);
} // namespace varelon::server
