#pragma once

#include <string>
#include <vector>

namespace varelon::server
{
/** The start of the names of the temporary files a save writes before it renames them into place;
    listings skip such files, so a half-written upload is never offered.
*/
inline constexpr const char* saveTemporaryPrefix = ".varelon-save-";

/** Whether something exists at the path (symbolic links followed), or the error of the status query.
    "Does not exist" is no error. Any thread; one stat call.
*/
struct PathStatus
{
    bool exists = false;
    std::string error; ///< empty when the query succeeded or found nothing
};
PathStatus PathExists(const std::string& path);

/** The base names of every non-folder entry below the folder whose extension equals `extension`
    byte for byte, in depth-first, byte-ordered walk order. Symbolic links are not followed, so a link
    (even one to a folder, even the folder itself) counts as a plain entry. The first failure ends the
    walk and is returned instead ("lstat <path>: no such file or directory", "open <path>: ...").
    Any thread; walks the whole tree on every call.
*/
struct DirListing
{
    std::vector<std::string> names;
    std::string error; ///< empty on success
};
DirListing ListDirFilenames(const std::string& folder, const std::string& extension);
} // namespace varelon::server
