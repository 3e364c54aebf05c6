#pragma once

#include "http_message.h"
#include "origin_policy.h"

#include <string>

namespace varelon::server
{
/** The cross-origin layer. A request that `policy` does not let in (see isAllowedSource) is answered
    403 with an empty body before anything else runs, preflights included. Allowed requests get the CORS
    behaviour of a public API: "*" as allowed origin; methods GET, POST, PUT, DELETE, PATCH, OPTIONS,
    HEAD; request headers Accept, Accept-Language, Content-Language, Origin, X-Requested-With,
    Content-Type and Authorization; preflights answered 200 here. Connection thread; allocates.
*/
Handler crossOriginLayer(Handler inner, OriginPolicy policy);
} // namespace varelon::server
