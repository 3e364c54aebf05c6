/*
 * Builds the file API's route handlers over one folder. Each handler captures its folder by value
 * and resolves the route's name through fileInFolder, which turns a name that could leave the
 * folder into a 400 before any file-system call. Listing walks the tree through ListDirFilenames.
 * Reading is passed to serveFile with canonical redirects off. Deleting tries unlink, then rmdir.
 */
#include "file_serving.h"
#include "file_system.h"
#include "handlers.h"
#include "json_list.h"
#include "os_error.h"
#include "paths.h"
#include "url_codec.h"

#include <cerrno>
#include <unistd.h>

namespace varelon::server
{
// Only a single path component is accepted; "a/b" is refused rather than resolved.
NamedFile fileInFolder(const std::string& folder, const std::string& name)
{
    // The router never passes these, but a handler must not reach outside its folder on its own.
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos ||
        name.find('/') != std::string::npos)
        return {{}, errorResponse(http::status::bad_request, "invalid file name")};
    return {joinPath(folder, name), std::nullopt};
}

RouteHandler FileListHandler(std::string folder)
{
    return [folder = std::move(folder)](Request& request, const std::string&)
    {
        const auto listing = ListDirFilenames(folder, firstQueryValue(request.rawQuery, "ext"));
        if (!listing.error.empty())
            return errorResponse(http::status::internal_server_error, listing.error);
        // A successful walk answers with a JSON array and a line feed, even when it finds nothing.
        return textResponse(jsonStringArray(listing.names) + "\n");
    };
}

RouteHandler FilePathHandler(std::string folder)
{
    return [folder = std::move(folder)](Request&, const std::string& name)
    {
        auto file = fileInFolder(folder, name);
        // The path is answered whether or not anything exists there.
        return file.refusal ? std::move(*file.refusal) : textResponse(file.path);
    };
}

RouteHandler ReadFileHandler(std::string folder)
{
    return [folder = std::move(folder)](Request& request, const std::string& name)
    {
        auto file = fileInFolder(folder, name);
        if (file.refusal)
            return std::move(*file.refusal);
        // With redirects off, a file is not redirected for a trailing "/"; only folders are
        // completed with one.
        return serveFile(request, file.path, CanonicalRedirects::off);
    };
}

RouteHandler DeleteFileHandler(std::string folder)
{
    return [folder = std::move(folder)](Request&, const std::string& name)
    {
        auto file = fileInFolder(folder, name);
        if (file.refusal)
            return std::move(*file.refusal);

        // unlink removes a file or a link (not its target); a folder fails here and falls through
        // to rmdir, which only removes it when empty.
        if (::unlink(file.path.c_str()) == 0)
            return textResponse({});
        // Saved because the rmdir call below overwrites errno.
        const int unlinkError = errno;
        if (::rmdir(file.path.c_str()) == 0)
            return textResponse({});
        // rmdir of a file says ENOTDIR: then unlink's error is the real one.
        const int reported = errno == ENOTDIR ? unlinkError : errno;
        // The failure is a 500 whose text names the operation, the path and the chosen error.
        return errorResponse(http::status::internal_server_error,
                             pathErrorText("remove", file.path, reported));
    };
}
} // namespace varelon::server
