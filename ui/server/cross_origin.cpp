/*
 * Wraps a handler with an origin check and CORS handling. Every request first goes through
 * isAllowedSource. A request without an Origin header then reaches the inner handler directly, or
 * gets a bare 200 when it is OPTIONS. An OPTIONS request with an Origin is answered by preflight
 * without calling the inner handler. Any other cross-origin request gets the inner response plus a
 * "*" allow-origin header. preflight checks the requested method and each requested header against
 * the fixed lists below.
 */
#include "cross_origin.h"

#include "text_items.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace varelon::server
{
namespace
{
constexpr const char* allowedMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"};
constexpr const char* simpleMethods[] = {"GET", "HEAD", "POST"};
constexpr const char* alwaysAllowedHeaders[] = {"Accept", "Accept-Language", "Content-Language", "Origin"};
constexpr const char* allowedHeaders[] = {"X-Requested-With", "Content-Type", "Authorization"};

// Exact, case-sensitive match, so a method "get" is not found and a preflight asking for it gets
// 405.
template <std::size_t count> bool contains(const char* const (&list)[count], const std::string& value)
{
    return std::any_of(std::begin(list), std::end(list), [&](const char* item) { return value == item; });
}

// "content-type" -> "Content-Type"; a name with characters outside a header token stays as it is.
std::string canonicalHeaderName(const std::string& name)
{
    // A name holding anything else, such as a space in "content type", is returned unchanged and
    // will then miss both header lists.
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
        // A letter is upper-cased only at the start or after '-': "x-REQUESTED-with" becomes
        // "X-Requested-With".
        upper = c == '-';
    }
    return canonical;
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
    // An empty value asks for no method, just like a missing one.
    const std::string method(requestedMethod == request.header.end() ? "" : requestedMethod->value());
    // A preflight must name a method; without one it is malformed (400) rather than refused.
    if (method.empty())
        return statusOnly(http::status::bad_request);
    if (!contains(allowedMethods, method))
        return statusOnly(http::status::method_not_allowed);

    std::string allowHeaders;
    // A missing header reads as empty; items that trim to nothing are skipped below, so no header
    // list means nothing to check.
    const std::string requestedHeaders(request.header["Access-Control-Request-Headers"]);
    for (const auto& item : splitOn(requestedHeaders, ','))
    {
        const auto name = canonicalHeaderName(trimmed(item));
        if (name.empty() || contains(alwaysAllowedHeaders, name))
            continue;
        // One unlisted header refuses the whole preflight with 403; nothing is partially allowed.
        if (!contains(allowedHeaders, name))
            return statusOnly(http::status::forbidden);
        // Collects the allowed names in canonical form, e.g. "content-type, x-requested-with"
        // gives "Content-Type,X-Requested-With"; always-allowed ones are not repeated.
        allowHeaders += (allowHeaders.empty() ? "" : ",") + name;
    }

    Response response;
    if (!allowHeaders.empty())
        response.headers.set(http::field::access_control_allow_headers, allowHeaders);
    // Only the requested method is echoed, and only when it is not one of GET, HEAD, POST.
    if (!contains(simpleMethods, method))
        response.headers.set(http::field::access_control_allow_methods, method);
    response.headers.set(http::field::access_control_allow_origin, "*");
    return response;
}
} // namespace

Handler crossOriginLayer(Handler inner, OriginPolicy policy)
{
    return [inner = std::move(inner), policy = std::move(policy)](Request& request) -> Response
    {
        // Runs before the Origin test, so a refused source gets 403 even for preflights or
        // Origin-less requests.
        if (!isAllowedSource(request, policy))
            return statusOnly(http::status::forbidden);

        const std::string origin(request.header[http::field::origin]);
        const bool isOptions = request.header.method() == http::verb::options;
        // Without Origin there is nothing cross-origin to answer, so no CORS headers are added.
        if (origin.empty())
            return isOptions ? statusOnly(http::status::ok) : inner(request);
        if (isOptions)
            return preflight(request);

        auto response = inner(request);
        response.headers.set(http::field::access_control_allow_origin, "*");
        return response;
    };
}
} // namespace varelon::server
