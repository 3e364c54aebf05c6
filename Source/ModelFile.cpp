/*
 * Opens model files read-only and keeps their descriptors out of the standard range, so a child
 * process can take one as its standard input. The /proc path lets a loader reach the same open
 * file by name.
 */
#include "ModelFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
bool isRegular(const struct stat& status)
{
    return S_ISREG(status.st_mode);
}
} // namespace

bool ModelFile::namesRegularFile(const std::string& path)
{
    struct stat status
    {
    };
    return !path.empty() && ::stat(path.c_str(), &status) == 0 && isRegular(status);
}

std::unique_ptr<ModelFile> ModelFile::open(const std::string& path)
{
    // Non-blocking: if the path names a FIFO by now, open() still returns at once.
    const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (opened < 0)
        return nullptr;
    // A child process takes the file as its standard input.
    const int fd = clearOfStandardDescriptors(opened);
    if (fd < 0)
        return nullptr;

    // Owned before the type check, so the destructor closes a rejected file's descriptor.
    std::unique_ptr<ModelFile> file(new ModelFile(fd));
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !isRegular(status))
    {
        errno = EINVAL;
        return nullptr;
    }
    return file;
}

ModelFile::~ModelFile()
{
    ::close(fd);
}

std::string ModelFile::procPath() const
{
    return "/proc/self/fd/" + std::to_string(fd);
}

int clearOfStandardDescriptors(int descriptor)
{
    if (descriptor < 0 || descriptor > STDERR_FILENO)
        return descriptor;
    // Duplicates to the lowest free descriptor at or above 3, with close-on-exec, then closes the
    // original; gives -1 if the duplicate fails.
    const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(descriptor);
    return moved;
}
