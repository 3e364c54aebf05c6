#pragma once

#include "http_message.h"

#include <string>

namespace varelon::server
{
/** How a request names the file it wants. */
enum class CanonicalRedirects
{
    off, ///< only a folder URL without trailing "/" is redirected (the file API's read)
    on   ///< also a file URL with a trailing "/" (the static file service)
};

/** Answers a request for the file at `filePath`, the way a static file server does: a URL ending in
    "/index.html" is sent to "./"; a folder URL is completed with "/" and served by its "index.html" or
    an HTML listing; a file is sent with a content type (from its extension, else sniffed), a
    "Last-Modified" header and answers to conditional and byte-range requests. Only regular files and
    folders are served: a named pipe, socket or device answers at once as missing. Errors: 404 "404 page
    not found", 403 "403 Forbidden", 500 "500 Internal Server Error". The file is opened here and read
    only while the response is sent. Connection thread; a few file-system calls.
*/
Response serveFile(const Request& request, const std::string& filePath, CanonicalRedirects redirects);
} // namespace varelon::server
