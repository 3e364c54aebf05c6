#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

/** A model file's bytes, read once, and only if it is a regular file: a FIFO, a device or a folder
    would block or never end a read. They are kept in a sealed memory file that nobody can change, and
    everything that reads the model afterwards (the check and the load) reads that copy (through
    descriptor() or procPath()), never the path again: a file swapped or rewritten in place after the
    check cannot reach the app.

    Any thread but the audio thread. Closes the copy when destroyed.
*/
class ModelFile
{
public:
    /** Whether path (following links) names a regular file; opens nothing. Like every call here, it may
        block for as long as the file system does not answer.
    */
    static bool namesRegularFile(const std::string& path);

    /** Opens path (following links) without blocking and copies its bytes, copyChunkBytes at a time;
        nullptr, with errno set, when it cannot be opened or read, or is no regular file (EINVAL) once
        open. shouldStop, when given, is asked before each chunk: a true answer ends the copy (ECANCELED),
        so a stop request never waits for the rest of a large file.
    */
    static std::unique_ptr<ModelFile> open(const std::string& path,
                                           const std::function<bool()>& shouldStop = {});

    /** A stop request is seen within a chunk's read: a tenth of a second from a disk of 10 MiB/s. A slower
        read, or one that never returns, is the caller's to leave behind (see OwnThreadCall.h).
    */
    static constexpr std::size_t copyChunkBytes = 1u << 20;

    /** Tests only: when set, called on the copying thread before each chunk (a test holds a copy there). */
    static inline std::atomic<void (*)()> beforeEachChunk{nullptr};
    /** Tests only: when set, called on the looking-up thread before namesRegularFile's look-up (a test holds
        it there, as a file system that stopped answering would).
    */
    static inline std::atomic<void (*)()> beforeLookUp{nullptr};
    ~ModelFile();

    /** The sealed copy; close-on-exec, and never one of the three standard descriptors. */
    int descriptor() const noexcept { return fd; }

    /** A path that opens the same sealed copy again ("/proc/self/fd/N"), for readers that take a path. */
    std::string procPath() const;

private:
    explicit ModelFile(int descriptor) noexcept : fd(descriptor) {}

    int fd;

    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;
};

/** Any thread. Returns a descriptor above 2 for the same file: the one given, or a close-on-exec copy (the
    original is then closed; -1 when no copy could be made). A child's standard descriptors are copied
    from such descriptors: a copy of a descriptor onto itself would keep its close-on-exec flag.
*/
int clearOfStandardDescriptors(int descriptor);
