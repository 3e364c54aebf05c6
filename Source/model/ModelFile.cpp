#include "ModelFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{
constexpr auto copyName = "varelon-model";
// The bytes can no longer change in any way, nor can the seals be lifted.
constexpr int allSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

bool isRegular(const struct stat& status)
{
    return S_ISREG(status.st_mode);
}

// Closes a descriptor when it goes out of scope.
struct Descriptor
{
    explicit Descriptor(int descriptor) noexcept : fd(descriptor) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release() noexcept { return std::exchange(fd, -1); }
    int fd;
};

// Copies the whole of source (to its end, however long it is by now) into destination, a chunk at a time;
// false (errno set) on failure or once shouldStop says so.
bool copyAll(int source, int destination, const std::function<bool()>& shouldStop)
{
    for (;;)
    {
        if (const auto hook = ModelFile::beforeEachChunk.load())
            hook();
        if (shouldStop && shouldStop())
        {
            errno = ECANCELED;
            return false;
        }
        const auto copied = ::sendfile(destination, source, nullptr, ModelFile::copyChunkBytes);
        if (copied == 0)
            return true;
        if (copied < 0 && errno != EINTR)
            return false;
    }
}

// A sealed memory file holding the bytes of source; -1 (errno set) on failure.
int sealedCopyOf(int source, const std::function<bool()>& shouldStop)
{
    Descriptor copy(::memfd_create(copyName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (copy.fd < 0 || !copyAll(source, copy.fd, shouldStop) || ::fcntl(copy.fd, F_ADD_SEALS, allSeals) != 0)
        return -1;
    return copy.release();
}
} // namespace

bool ModelFile::namesRegularFile(const std::string& path)
{
    if (const auto hook = beforeLookUp.load())
        hook();
    struct stat status
    {
    };
    return !path.empty() && ::stat(path.c_str(), &status) == 0 && isRegular(status);
}

std::unique_ptr<ModelFile> ModelFile::open(const std::string& path, const std::function<bool()>& shouldStop)
{
    // Non-blocking: if the path names a FIFO by now, open() still returns at once.
    Descriptor original(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (original.fd < 0)
        return nullptr;
    struct stat status
    {
    };
    if (::fstat(original.fd, &status) != 0)
        return nullptr;
    if (!isRegular(status))
    {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = clearOfStandardDescriptors(sealedCopyOf(original.fd, shouldStop));
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<ModelFile>(new ModelFile(fd));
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
    const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(descriptor);
    return moved;
}
