#include "ModelFile.h"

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

std::unique_ptr<ModelFile> ModelFile::open(const std::string& path)
{
    // Checked before opening, so a device is never opened at all (opening some has effects of its own).
    struct stat status
    {
    };
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || !isRegular(status))
        return nullptr;

    // Non-blocking: if the path was swapped for a FIFO since the check, open() still returns at once.
    const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (opened < 0)
        return nullptr;
    // A child process takes the file as its standard input: keep it clear of descriptors 0 to 2.
    const int fd = opened > STDERR_FILENO ? opened : ::fcntl(opened, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (fd != opened)
        ::close(opened);
    if (fd < 0)
        return nullptr;

    std::unique_ptr<ModelFile> file(new ModelFile(fd));
    if (::fstat(fd, &status) != 0 || !isRegular(status))
        return nullptr;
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
