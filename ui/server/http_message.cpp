/*
 * Implements response bodies and small response builders. A ResponseBody is a sequence of parts,
 * each either text or an offset and length in one shared open file, with totalSize kept as their
 * sum.
 */
#include "http_message.h"

#include <unistd.h>

namespace varelon::server
{
// Runs when the last shared owner lets go, so the descriptor stays open while a response still
// refers to it.
OpenFile::~OpenFile()
{
    ::close(descriptor);
}

void ResponseBody::appendText(std::string text)
{
    totalSize += text.size();
    // A text part carries zero offset and length.
    parts.push_back({std::move(text), 0, 0});
}

void ResponseBody::appendFileRange(std::shared_ptr<OpenFile> file, std::uint64_t offset, std::uint64_t length)
{
    // The body keeps a single file, the one passed last; every file part reads from it.
    openFile = std::move(file);
    totalSize += length;
    // A zero length adds nothing to the size and no part.
    if (length > 0)
        parts.push_back({{}, offset, length});
}

Response errorResponse(http::status status, const std::string& text)
{
    Response response;
    response.status = status;
    response.headers.set(http::field::content_type, "text/plain; charset=utf-8");
    // Keeps clients from sniffing a different type from the error text.
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.body.appendText(text + "\n");
    return response;
}

Response textResponse(const std::string& text)
{
    Response response;
    // Empty text gives a body with no content type and the default status.
    if (!text.empty())
        response.headers.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body.appendText(text);
    return response;
}

Response redirectResponse(const std::string& location)
{
    Response response;
    response.status = http::status::moved_permanently;
    response.headers.set(http::field::location, location);
    return response;
}
} // namespace varelon::server
