/*
 * Implements the existence query and the recursive listing. ListDirFilenames lstats the root and
 * walks depth-first. Each folder's names are read in full and sorted before any child is examined,
 * which fixes the order of the result. Entries are examined with lstat, so links are never
 * descended. The first error stops the walk.
 */
#include "file_system.h"

#include "os_error.h"
#include "paths.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>

namespace varelon::server
{
namespace
{
struct DirCloser
{
    void operator()(DIR* dir) const { closedir(dir); }
};

// Folders never count, the extension must match exactly, and names starting with the save prefix
// are left out.
bool isListedFile(const std::string& path, const struct stat& status, const std::string& extension)
{
    if (S_ISDIR(status.st_mode) || extensionOf(path) != extension)
        return false;
    return baseName(path).rfind(saveTemporaryPrefix, 0) != 0;
}

// Fills `names` with the folder's entries in ascending byte order, or returns the error.
std::string readSortedNames(const std::string& folder, std::vector<std::string>& names)
{
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (dir == nullptr)
        return pathErrorText("open", folder, errno);

    for (;;)
    {
        // readdir returns null both at the end and on error; only a reset errno tells them apart.
        errno = 0;
        const auto* entry = readdir(dir.get());
        if (entry == nullptr)
        {
            if (errno != 0)
                return pathErrorText("readdirent", folder, errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    // std::string order is byte order, so "B" sorts before "a".
    std::sort(names.begin(), names.end());
    return {};
}

std::string walk(const std::string& path, const struct stat& status, const std::string& extension,
                 std::vector<std::string>& found)
{
    // The root itself is listed when it is a matching non-folder, as with a root that is a link.
    if (isListedFile(path, status, extension))
        found.push_back(baseName(path));
    if (!S_ISDIR(status.st_mode))
        return {};

    std::vector<std::string> names;
    if (auto error = readSortedNames(path, names); !error.empty())
        return error;

    for (const auto& name : names)
    {
        const auto child = joinPath(path, name);
        struct stat childStatus
        {
        };
        // lstat keeps a link to a folder from being entered, so a link to an ancestor cannot make
        // the walk loop.
        if (lstat(child.c_str(), &childStatus) != 0)
            return pathErrorText("lstat", child, errno);
        if (auto error = walk(child, childStatus, extension, found); !error.empty())
            return error;
    }
    return {};
}
} // namespace

PathStatus PathExists(const std::string& path)
{
    struct stat status
    {
    };
    // stat follows links, so a dangling link reads as ENOENT: not existing, and no error.
    if (stat(path.c_str(), &status) == 0)
        return {true, {}};
    if (errno == ENOENT)
        return {false, {}};
    return {false, pathErrorText("stat", path, errno)};
}

DirListing ListDirFilenames(const std::string& folder, const std::string& extension)
{
    DirListing listing;
    struct stat status
    {
    };
    if (lstat(folder.c_str(), &status) != 0)
        listing.error = pathErrorText("lstat", folder, errno);
    else
        listing.error = walk(folder, status, extension, listing.names);
    if (!listing.error.empty())
        listing.names.clear(); // a failed walk offers nothing of what it found
    return listing;
}
} // namespace varelon::server
