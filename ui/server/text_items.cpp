/*
 * Two string helpers built on Boost's string algorithms: splitting on one separator with empty
 * pieces kept, and trimming only blanks and tabs.
 */
#include "text_items.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace varelon::server
{
std::vector<std::string> splitOn(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, text, [separator](char c) { return c == separator; });
    return pieces;
}

std::string trimmed(const std::string& text)
{
    return boost::algorithm::trim_copy_if(text, boost::algorithm::is_any_of(" \t"));
}
} // namespace varelon::server
