#include "cross_origin.h"

#include "text_items.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <netinet/in.h>
#include <string_view>
#include <strings.h>

namespace varelon::server
{
namespace
{
constexpr const char* allowedMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"};
constexpr const char* simpleMethods[] = {"GET", "HEAD", "POST"};
constexpr const char* alwaysAllowedHeaders[] = {"Accept", "Accept-Language", "Content-Language", "Origin"};
constexpr const char* allowedHeaders[] = {"X-Requested-With", "Content-Type", "Authorization"};

template <std::size_t count> bool contains(const char* const (&list)[count], const std::string& value)
{
    return std::any_of(std::begin(list), std::end(list), [&](const char* item) { return value == item; });
}

bool isDigits(const std::string& text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "content-type" -> "Content-Type"; a name with characters outside a header token stays as it is.
std::string canonicalHeaderName(const std::string& name)
{
    constexpr std::string_view tokenSymbols = "!#$%&'*+-.^_`|~";
    for (const unsigned char c : name)
        if (!std::isalnum(c) && tokenSymbols.find(static_cast<char>(c)) == std::string_view::npos)
            return name;
    std::string canonical = name;
    bool upper = true;
    for (auto& c : canonical)
    {
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
        upper = c == '-';
    }
    return canonical;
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
    if (!host.empty() && host.front() == '[')
    {
        const auto close = host.find(']');
        if (close == std::string::npos)
            return false;
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!port.empty() && (port.front() != ':' || !isDigits(port.substr(1))))
            return false;
    }
    else if (const auto colon = host.find(':'); colon != std::string::npos)
    {
        if (!isDigits(host.substr(colon + 1)))
            return false;
        host = host.substr(0, colon);
    }
    return strcasecmp(host.c_str(), "localhost") == 0 || isLoopbackAddress(host);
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

Response statusOnly(http::status status)
{
    Response response;
    response.status = status;
    return response;
}

Response preflight(const Request& request)
{
    const auto requestedMethod = request.header.find("Access-Control-Request-Method");
    if (requestedMethod == request.header.end())
        return statusOnly(http::status::bad_request);
    const std::string method(requestedMethod->value());
    if (!contains(allowedMethods, method))
        return statusOnly(http::status::method_not_allowed);

    std::string allowHeaders;
    const std::string requestedHeaders(request.header["Access-Control-Request-Headers"]);
    for (const auto& item : splitOn(requestedHeaders, ','))
    {
        const auto name = canonicalHeaderName(trimmed(item));
        if (name.empty() || contains(alwaysAllowedHeaders, name))
            continue;
        if (!contains(allowedHeaders, name))
            return statusOnly(http::status::forbidden);
        allowHeaders += (allowHeaders.empty() ? "" : ",") + name;
    }

    Response response;
    if (!allowHeaders.empty())
        response.headers.set(http::field::access_control_allow_headers, allowHeaders);
    if (!contains(simpleMethods, method))
        response.headers.set(http::field::access_control_allow_methods, method);
    response.headers.set(http::field::access_control_allow_origin, "*");
    return response;
}
} // namespace

std::string developmentHostFromEnvironment()
{
    const char* value = std::getenv("VARELON_DEV_SERVER_IP");
    return value == nullptr ? std::string() : std::string(value);
}

Handler crossOriginLayer(Handler inner, OriginPolicy policy)
{
    return [inner = std::move(inner), policy = std::move(policy)](Request& request) -> Response
    {
        const auto host = request.header.find(http::field::host);
        if (host == request.header.end() || !isLoopbackHost(std::string(host->value())))
            return statusOnly(http::status::forbidden);

        const std::string origin(request.header[http::field::origin]);
        const bool isOptions = request.header.method() == http::verb::options;
        if (origin.empty())
            return isOptions ? statusOnly(http::status::ok) : inner(request);
        if (!isAllowedOrigin(origin, policy))
            return statusOnly(http::status::forbidden);
        if (isOptions)
            return preflight(request);

        auto response = inner(request);
        response.headers.set(http::field::access_control_allow_origin, "*");
        return response;
    };
}
} // namespace varelon::server
