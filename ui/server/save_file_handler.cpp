/*
 * Implements the save route. The body goes into a new hidden file in the folder of the
 * destination, with a symbolic link resolved first. That file is synced, closed and renamed over
 * the destination. A failing step becomes error text and a 500, and the temporary file is then
 * unlinked, so the destination is either fully replaced or left as it was.
 */
#include "file_system.h"
#include "handlers.h"
#include "os_error.h"
#include "paths.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace varelon::server
{
namespace
{
// One buffer of this size is allocated per save.
constexpr std::size_t copyChunkBytes = 256 * 1024;

Response failure(const std::string& text)
{
    return errorResponse(http::status::internal_server_error, text);
}

// The file a save replaces: a symbolic link is written through, as writing into it in place would.
std::string resolvedDestination(const std::string& target)
{
    struct stat status
    {
    };
    // Only a symbolic link is resolved. When realpath fails, as for a dangling link, the link path
    // itself is replaced.
    if (::lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
        return target;
    char resolved[PATH_MAX];
    return ::realpath(target.c_str(), resolved) != nullptr ? std::string(resolved) : target;
}

std::string parentFolder(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    // "/x" gives "/", "a/b" gives "a", and "b" gives ".".
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Creates a hidden file next to the destination; returns its descriptor or -1 with errno set.
int createTemporaryFile(const std::string& folder, std::string& temporaryPath)
{
    // Each thread seeds its own generator once, so threads never share generator state.
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        char suffix[17];
        // 16 hex digits plus the terminating NUL exactly fill suffix.
        std::snprintf(suffix, sizeof(suffix), "%016llx", static_cast<unsigned long long>(random()));
        temporaryPath = folder + "/" + saveTemporaryPrefix + suffix;
        // O_EXCL makes creation fail on a taken name instead of opening it. Only EEXIST retries,
        // at most 16 times, after which -1 comes back with errno still EEXIST.
        const int descriptor = ::open(temporaryPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    return -1;
}

bool writeAll(int descriptor, const char* data, std::size_t size)
{
    while (size > 0)
    {
        // A short write advances the data pointer and loops; EINTR retries without progress.
        const auto written = ::write(descriptor, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Copies the body into the open temporary file; returns the error text, empty on success.
std::string copyBody(RequestBody& body, int descriptor, const std::string& target)
{
    std::vector<char> chunk(copyChunkBytes);
    for (;;)
    {
        std::string readError;
        // A read error wins even when count is non-zero, so a partly read body never counts as
        // saved.
        const auto count = body.read(chunk.data(), chunk.size(), readError);
        if (!readError.empty())
            return readError;
        if (count == 0)
            return {};
        if (!writeAll(descriptor, chunk.data(), count))
            return pathErrorText("write", target, errno);
    }
}

// Writes the body to a temporary file and renames it over the destination; the error text or empty.
std::string saveAtomically(Request& request, const std::string& target)
{
    const auto destination = resolvedDestination(target);
    struct stat existing
    {
    };
    const bool exists = ::stat(destination.c_str(), &existing) == 0;
    // A directory at the destination is reported as EISDIR before any temporary file is created.
    if (exists && S_ISDIR(existing.st_mode))
        return pathErrorText("open", target, EISDIR);

    std::string temporaryPath;
    // The temporary file lives in the destination's folder so that rename stays within one file
    // system.
    const int descriptor = createTemporaryFile(parentFolder(destination), temporaryPath);
    if (descriptor < 0)
        return pathErrorText("open", target, errno);
    if (exists)
        ::fchmod(descriptor, existing.st_mode & 07777); // the replaced file keeps its permissions

    auto error = copyBody(*request.body, descriptor, target);
    // Syncing before rename means the name never points at content that is not yet on disk.
    if (error.empty() && ::fsync(descriptor) != 0)
        error = pathErrorText("sync", target, errno);
    // close always runs, but its error is recorded only when no earlier step failed.
    if (::close(descriptor) != 0 && error.empty())
        error = pathErrorText("close", target, errno);
    if (error.empty() && ::rename(temporaryPath.c_str(), destination.c_str()) != 0)
        error = pathErrorText("rename", target, errno);
    if (!error.empty())
        ::unlink(temporaryPath.c_str());
    return error;
}
} // namespace

RouteHandler SaveFileHandler(std::string folder)
{
    return [folder = std::move(folder)](Request& request, const std::string& name)
    {
        auto file = fileInFolder(folder, name);
        if (file.refusal)
            return std::move(*file.refusal);
        const auto error = saveAtomically(request, file.path);
        // Success answers with an empty text body.
        return error.empty() ? textResponse({}) : failure(error);
    };
}
} // namespace varelon::server
