#pragma once

#include <string>
#include <vector>

namespace varelon::server
{
/** The pieces between separators, empty ones included: "a,,b" gives "a", "", "b", and "" gives "". */
std::vector<std::string> splitOn(const std::string& text, char separator);

/** The text without leading and trailing blanks and tabs (HTTP's optional white space). */
std::string trimmed(const std::string& text);
} // namespace varelon::server
