#pragma once

#include "http_message.h"

#include <ctime>
#include <string>

namespace varelon::server
{
/** What the conditional headers of a request decide for a file modified at `modified`. */
struct ConditionalOutcome
{
    enum class Answer
    {
        proceed,           ///< send the file, honouring `rangeHeader`
        notModified,       ///< 304
        preconditionFailed ///< 412
    };
    Answer answer = Answer::proceed;
    std::string rangeHeader; ///< the "Range" header, or empty when "If-Range" voids it
};

/** Evaluates "If-Match", "If-Unmodified-Since", "If-None-Match", "If-Modified-Since" and "If-Range" in
    the order HTTP/1.1 gives them. Files carry no entity tag, so only "*" matches one. Any thread.
*/
ConditionalOutcome evaluateConditionalRequest(const Request& request, std::time_t modified);

/** Whether "If-Modified-Since" of a GET or HEAD says the client's copy is current. Any thread. */
bool isNotModifiedSince(const Request& request, std::time_t modified);
} // namespace varelon::server
