/*
 * Matches requests against templates split on "/". A non-canonical path is redirected before any
 * route is tried. Routes are tried in the order they were added, and the first one whose methods
 * and segments match gets the request together with the segment captured by "{name}". Anything
 * left goes to the fallback, or to a 404 when no fallback is set.
 */
#include "router.h"

#include "paths.h"
#include "url_codec.h"

#include <algorithm>

namespace varelon::server
{
namespace
{
std::vector<std::string> splitSegments(const std::string& path)
{
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;)
    {
        // Empty segments are kept: "/api/fs/models/" gives "", "api", "fs", "models", "", so the
        // leading root and a trailing slash count as segments.
        const auto slash = path.find('/', start);
        segments.push_back(
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            return segments;
        start = slash + 1;
    }
}

bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
             std::string& name)
{
    // Segment counts must agree, so a template "/x" never matches "/x/".
    if (pattern.size() != segments.size())
        return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
    {
        if (pattern[i] == "{name}")
        {
            if (segments[i].empty())
                return false;
            // When a template has several "{name}" segments, the last one captured is kept.
            name = segments[i];
        }
        else if (pattern[i] != segments[i])
        {
            return false;
        }
    }
    return true;
}
} // namespace

std::string cleanRoutePath(const std::string& path)
{
    if (path.empty())
        return "/";
    const auto rooted = path.front() == '/' ? path : "/" + path;
    auto cleaned = cleanPath(rooted);
    // cleanPath drops a trailing "/", so it is put back here: "/a/./b/" gives "/a/b/", while "/"
    // stays "/".
    if (rooted.back() == '/' && cleaned != "/")
        cleaned += '/';
    return cleaned;
}

void Router::addRoute(const std::string& pathTemplate, std::vector<http::verb> methods, RouteHandler handler)
{
    routes.push_back({splitSegments(pathTemplate), std::move(methods), std::move(handler)});
}

void Router::setFallback(Handler handler)
{
    fallback = std::move(handler);
}

Response Router::operator()(Request& request) const
{
    const auto cleaned = cleanRoutePath(request.path);
    // The request path is already decoded, so escapePath encodes it again for the Location; the
    // query is appended unchanged.
    if (cleaned != request.path)
        return redirectResponse(escapePath(cleaned) +
                                (request.rawQuery.empty() ? "" : "?" + request.rawQuery));

    const auto segments = splitSegments(request.path);
    const auto method = request.header.method();
    for (const auto& route : routes)
    {
        std::string name;
        if (std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end() &&
            matches(route.segments, segments, name))
            return route.handler(request, name);
    }
    // The fallback sees every unmatched method, including a right path with the wrong method.
    return fallback ? fallback(request) : errorResponse(http::status::not_found, "404 page not found");
}
} // namespace varelon::server
