/*
 * Decides from a request's conditional headers whether to send the file, answer 304 or answer 412,
 * and whether its "Range" header still applies. Each helper reads one header into a three-way
 * Condition, where none means the header is absent or unreadable. evaluateConditionalRequest
 * chains them in order: If-Match, or failing that If-Unmodified-Since; then If-None-Match, or
 * failing that If-Modified-Since; then If-Range.
 */
#include "conditional_request.h"

#include "http_date.h"
#include "text_items.h"

namespace varelon::server
{
namespace
{
enum class Condition
{
    none,
    isTrue,
    isFalse
};

std::string headerValue(const Request& request, const char* name)
{
    const auto found = request.header.find(name);
    // An absent header yields empty text, which every helper treats as no condition.
    return found == request.header.end() ? std::string() : std::string(found->value());
}

bool isGetOrHead(const Request& request)
{
    return request.header.method() == http::verb::get || request.header.method() == http::verb::head;
}

// Only "*" matches: the file service sends no entity tags.
bool listHasWildcard(const std::string& list)
{
    for (const auto& item : splitOn(list, ','))
        if (trimmed(item) == "*")
            return true;
    return false;
}

Condition ifMatch(const Request& request)
{
    const auto value = headerValue(request, "If-Match");
    if (value.empty())
        return Condition::none;
    return listHasWildcard(value) ? Condition::isTrue : Condition::isFalse;
}

Condition ifUnmodifiedSince(const Request& request, std::time_t modified)
{
    const auto since = parseHttpDate(headerValue(request, "If-Unmodified-Since"));
    // An unparseable date counts as no header. The file passes when it is not newer: modified 1000
    // against since 1000 is true.
    if (!since)
        return Condition::none;
    return modified <= *since ? Condition::isTrue : Condition::isFalse;
}

Condition ifNoneMatch(const Request& request)
{
    const auto value = headerValue(request, "If-None-Match");
    if (value.empty())
        return Condition::none;
    return listHasWildcard(value) ? Condition::isFalse : Condition::isTrue;
}

Condition ifModifiedSince(const Request& request, std::time_t modified)
{
    // A modification time of zero or less is treated as unknown, so the header is ignored.
    if (!isGetOrHead(request) || modified <= 0)
        return Condition::none;
    const auto since = parseHttpDate(headerValue(request, "If-Modified-Since"));
    if (!since)
        return Condition::none;
    return modified > *since ? Condition::isTrue : Condition::isFalse;
}

Condition ifRange(const Request& request, std::time_t modified)
{
    if (!isGetOrHead(request))
        return Condition::none;
    const auto value = headerValue(request, "If-Range");
    if (value.empty())
        return Condition::none;
    const auto date = parseHttpDate(value);
    // An entity tag never matches; a date matches only the exact modification second.
    return (date && *date == modified) ? Condition::isTrue : Condition::isFalse;
}
} // namespace

ConditionalOutcome evaluateConditionalRequest(const Request& request, std::time_t modified)
{
    using Answer = ConditionalOutcome::Answer;

    auto match = ifMatch(request);
    // If-Unmodified-Since counts only when If-Match is absent.
    if (match == Condition::none)
        match = ifUnmodifiedSince(request, modified);
    if (match == Condition::isFalse)
        return {Answer::preconditionFailed, {}};

    switch (ifNoneMatch(request))
    {
    case Condition::isFalse:
        // A wildcard If-None-Match turns a GET or HEAD into 304 and any other method into 412.
        return {isGetOrHead(request) ? Answer::notModified : Answer::preconditionFailed, {}};
    case Condition::none:
        // If-Modified-Since is consulted only when If-None-Match is absent.
        if (ifModifiedSince(request, modified) == Condition::isFalse)
            return {Answer::notModified, {}};
        break;
    case Condition::isTrue:
        break;
    }

    auto range = headerValue(request, "Range");
    // A failed If-Range clears the range, so the whole file is sent instead of the requested part.
    if (!range.empty() && ifRange(request, modified) == Condition::isFalse)
        range.clear();
    return {Answer::proceed, range};
}

bool isNotModifiedSince(const Request& request, std::time_t modified)
{
    return ifModifiedSince(request, modified) == Condition::isFalse;
}
} // namespace varelon::server
