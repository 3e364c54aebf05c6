/*
 * Lexical helpers for slash-separated paths. cleanPath rebuilds a path from its non-empty segments
 * and joinPath relies on it, while baseName and extensionOf scan from the end of the string.
 */
#include "paths.h"

#include "text_items.h"

#include <vector>

namespace varelon::server
{
std::string cleanPath(const std::string& path)
{
    if (path.empty())
        return ".";

    const bool rooted = path.front() == '/';
    std::vector<std::string> segments;
    for (const auto& segment : splitOn(path, '/'))
    {
        if (segment.empty() || segment == ".")
            continue;
        if (segment == "..")
        {
            // ".." drops the previous segment unless that segment is itself a kept "..". So
            // "a/../../b" gives "../b", while "/../b" gives "/b".
            if (!segments.empty() && segments.back() != "..")
                segments.pop_back();
            else if (!rooted)
                segments.push_back(segment); // a relative path keeps its leading ".."
            continue;
        }
        segments.push_back(segment);
    }

    // Segments are joined with single "/", so no trailing slash survives; "/" alone stays "/".
    std::string cleaned = rooted ? "/" : "";
    for (std::size_t i = 0; i < segments.size(); ++i)
        cleaned += (i == 0 ? "" : "/") + segments[i];
    return cleaned.empty() ? "." : cleaned;
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    return cleanPath(folder + "/" + name);
}

std::string baseName(const std::string& path)
{
    if (path.empty())
        return ".";
    const auto end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return "/";
    // For "a/b//", end is the index of 'b' and slash is 1, which gives "b".
    const auto slash = path.find_last_of('/', end);
    return path.substr(slash == std::string::npos ? 0 : slash + 1,
                       end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

std::string extensionOf(const std::string& path)
{
    // The scan stops at the last "/": "dir.d/file" gives "" and "a.tar.gz" gives ".gz".
    for (auto i = path.size(); i-- > 0 && path[i] != '/';)
        if (path[i] == '.')
            return path.substr(i);
    return {};
}
} // namespace varelon::server
