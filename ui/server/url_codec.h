#pragma once

#include <optional>
#include <string>

namespace varelon::server
{
/** The parts of a request target that routing and the handlers use. */
struct RequestTarget
{
    std::string path;     ///< percent-decoded ("+" stays "+")
    std::string rawQuery; ///< still encoded, without "?"
    std::string userName; ///< user of an absolute-form target ("http://user@host/...")
};

/** Splits and decodes an origin-form ("/a?b"), absolute-form ("http://host/a") or "*" target;
    nothing for any other form or for a broken percent escape. Any thread; allocates.
*/
std::optional<RequestTarget> parseRequestTarget(const std::string& target);

/** `path` with every byte that may not stand in a URL path percent-encoded, so that the result can go
    into a header as it is. Any thread; allocates.
*/
std::string escapePath(const std::string& path);

/** The first value of `key` in a query string, form-decoded ("+" is a blank); empty when absent.
    Pairs with a broken escape or a ";" are skipped. Any thread; allocates.
*/
std::string firstQueryValue(const std::string& rawQuery, const std::string& key);
} // namespace varelon::server
