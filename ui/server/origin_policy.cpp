/*
 * Decides whether a request may reach the server by checking its headers in turn. isAllowedSource
 * first requires a loopback "Host", which isLoopbackHost splits into name and port. It then checks
 * any non-empty "Origin", and the origin cut from any non-empty "Referer", with isAllowedOrigin.
 * Last, it refuses a request that "Sec-Fetch-Site" marks as sent by another site but that names no
 * origin. isAllowedOrigin accepts the three loopback origins on the policy's port, then the
 * optional development host with any port or none.
 */
#include "origin_policy.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <netinet/in.h>
#include <strings.h>

namespace varelon::server
{
namespace
{
bool isDigits(const std::string& text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool isLoopbackAddress(const std::string& host)
{
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Guards against DNS rebinding: a page of another site that resolves its name to 127.0.0.1.
bool isLoopbackHost(const std::string& hostHeader)
{
    std::string host = hostHeader;
    std::string port;
    // A bracketed IPv6 literal such as "[::1]:8080": the port is whatever follows "]" and must be
    // empty or ":" plus digits. An unclosed bracket is refused.
    if (!host.empty() && host.front() == '[')
    {
        const auto close = host.find(']');
        if (close == std::string::npos)
            return false;
        port = host.substr(close + 1);
        // close - 1 is the length between the brackets: "[::1]" gives "::1".
        host = host.substr(1, close - 1);
        if (!port.empty() && (port.front() != ':' || !isDigits(port.substr(1))))
            return false;
    }
    else if (const auto colon = host.find(':'); colon != std::string::npos)
    {
        // The first ":" splits name from port, so "localhost:" is refused, and so is an
        // unbracketed "::1", whose remainder ":1" is not all digits.
        if (!isDigits(host.substr(colon + 1)))
            return false;
        host = host.substr(0, colon);
    }
    // The name is compared case-insensitively, so "LocalHost" passes.
    return strcasecmp(host.c_str(), "localhost") == 0 || isLoopbackAddress(host);
}

// "http://host:port/page?q" -> "http://host:port"; what is no URL stays as it is, so it matches nothing.
std::string originOfUrl(const std::string& url)
{
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        return url;
    // The authority ends at the first "/", "?" or "#" after "://"; when there is none, npos keeps
    // the whole string.
    const auto authorityEnd = url.find_first_of("/?#", schemeEnd + 3);
    return url.substr(0, authorityEnd);
}

template <typename Name> std::string headerValue(const Request& request, Name name)
{
    return std::string(request.header[name]);
}
} // namespace

std::string developmentHostFromEnvironment()
{
    const char* value = std::getenv("VARELON_DEV_SERVER_IP");
    return value == nullptr ? std::string() : std::string(value);
}

bool isAllowedOrigin(const std::string& origin, const OriginPolicy& policy)
{
    const auto port = ":" + std::to_string(policy.port);
    for (const char* own : {"http://127.0.0.1", "http://localhost", "http://[::1]"})
        if (origin == own + port)
            return true;

    if (policy.developmentHost.empty())
        return false;
    const auto& host = policy.developmentHost;
    const auto base = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
    if (origin.compare(0, base.size(), base) != 0)
        return false;
    const auto rest = origin.substr(base.size());
    return rest.empty() || (rest.front() == ':' && isDigits(rest.substr(1)));
}

bool isAllowedSource(const Request& request, const OriginPolicy& policy)
{
    const auto host = request.header.find(http::field::host);
    // A request with no "Host" at all is refused.
    if (host == request.header.end() || !isLoopbackHost(std::string(host->value())))
        return false;

    // An empty "Origin" or "Referer" names nobody, like an absent one.
    const auto origin = headerValue(request, http::field::origin);
    if (!origin.empty() && !isAllowedOrigin(origin, policy))
        return false;
    const auto referer = headerValue(request, http::field::referer);
    if (!referer.empty() && !isAllowedOrigin(originOfUrl(referer), policy))
        return false;

    // Images, no-cors fetches and navigations carry no "Origin": a browser says who sent them here only.
    const auto site = headerValue(request, "Sec-Fetch-Site");
    const bool fromAnotherSite =
        boost::algorithm::iequals(site, "cross-site") || boost::algorithm::iequals(site, "same-site");
    // This passes when "Sec-Fetch-Site" is absent, "same-origin" or "none", or when a present
    // origin header was already accepted above.
    return !fromAnotherSite || !origin.empty() || !referer.empty();
}
} // namespace varelon::server
