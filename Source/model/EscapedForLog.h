#pragma once

#include <string>

/** text (UTF-8) as one line of the error log: a backslash, each control character (C0, DEL and C1) and the
    Unicode line and paragraph separators become escapes (\\, \n, \xHH, \u2028...), so a file name cannot
    break an entry into lines or forge one. Any thread.
*/
std::string escapedForLog(const std::string& text);
