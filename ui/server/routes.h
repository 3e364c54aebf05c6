#pragma once

#include "config.h"
#include "cross_origin.h"
#include "http_message.h"

#include <string>

namespace varelon::server
{
/** The whole request handler of a server: the file API routes of both folders, "/api/open" and the
    static files of `publicFolder` behind the router, wrapped (outermost first) in the cross-origin,
    failure-recovery and access-log layers. Takes copies of the paths.
    Set-up thread; the result may then be called from any number of connection threads.
*/
Handler makeServerHandler(const Config& config, const std::string& publicFolder, const OriginPolicy& policy);
} // namespace varelon::server
