#pragma once

#include <string>
#include <vector>

namespace varelon::server
{
/** The names as one compact JSON array of strings (no blanks, no line feed). "<", ">" and "&" become
    \u003c, \u003e and \u0026, U+2028 and U+2029 \u2028 and \u2029, each byte that is not valid UTF-8
    \ufffd, and control characters other than \n, \r and \t \u00xx, so the text is safe inside HTML.
    Any thread; allocates.
*/
std::string jsonStringArray(const std::vector<std::string>& names);
} // namespace varelon::server
