#pragma once

#include <string>

namespace varelon::server
{
/** Lexical cleaning of a slash-separated path: doubled "/" collapsed, "." and ".." segments resolved,
    no trailing "/" ("" gives ".", a rooted path never climbs above "/"). Touches no file system.
    Any thread; allocates.
*/
std::string cleanPath(const std::string& path);

/** The two paths joined with "/" and cleaned. Any thread; allocates. */
std::string joinPath(const std::string& folder, const std::string& name);

/** The last element of a slash-separated path ("" gives ".", only slashes give "/").
    Any thread; allocates.
*/
std::string baseName(const std::string& path);

/** The part of the last element from its last "." on; empty when that element has no ".".
    Any thread; allocates.
*/
std::string extensionOf(const std::string& path);
} // namespace varelon::server
