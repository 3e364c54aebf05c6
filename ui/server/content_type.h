#pragma once

#include <string>

namespace varelon::server
{
/** The content type for a file extension such as ".html" (case-insensitive); empty when unknown.
    Any thread; no allocation beyond the result.
*/
std::string contentTypeForExtension(const std::string& extension);

/** The content type detected from the first bytes of a file (at most 512 are looked at): known
    signatures, then "text/plain; charset=utf-8" for text without binary bytes, else
    "application/octet-stream". Any thread.
*/
std::string detectContentType(const std::string& firstBytes);
} // namespace varelon::server
