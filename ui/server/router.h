#pragma once

#include "handlers.h"
#include "http_message.h"

#include <string>
#include <vector>

namespace varelon::server
{
/** Routes requests by the percent-decoded path. A path that cleaning would change ("//", "." or ".."
    segments) is answered 301 to the cleaned path, query kept, before any route runs. Otherwise the
    first route whose template matches the whole path (case-sensitive, trailing "/" significant) and
    whose methods include the request's takes it; everything else goes to the fallback.
    Built on one thread before serving; then read-only, so any number of connections may use it.
*/
class Router
{
public:
    /** Set-up only. `pathTemplate` is "/"-separated; a segment "{name}" matches one non-empty segment. */
    void addRoute(const std::string& pathTemplate, std::vector<http::verb> methods, RouteHandler handler);

    /** Set-up only. Takes every request no route matches, whatever its method. */
    void setFallback(Handler handler);

    /** Connection thread; allocates. */
    Response operator()(Request& request) const;

private:
    struct Route
    {
        std::vector<std::string> segments;
        std::vector<http::verb> methods;
        RouteHandler handler;
    };

    std::vector<Route> routes;
    Handler fallback;
};

/** The path the router accepts for `path`: rooted and cleaned, with a trailing "/" kept.
    Any thread; allocates.
*/
std::string cleanRoutePath(const std::string& path);
} // namespace varelon::server
