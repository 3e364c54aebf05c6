#include "ModelCheckService.h"

#include "ModelCheckProtocol.h"
#include "ModelFile.h"

#include <juce_core/juce_core.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace
{
namespace protocol = model_check_protocol;

constexpr auto checkerName = "varelon-model-checker";
// Each request ahead in the queue costs a check process's start (a tenth of a second or more) before a new
// one is taken; past a few abandoned ones, a new service (its start-up about a second) is sooner.
constexpr int abandonedRequestLimit = 4;

juce::File checkerExecutable()
{
    return juce::File::getSpecialLocation(juce::File::currentExecutableFile).getSiblingFile(checkerName);
}

// This C library's header declares the call without C linkage; the system call itself is plain.
int pidfdOf(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void reap(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
    {
    }
}
} // namespace

ModelCheckService::ModelCheckService()
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        start();
    }
    reaperWake = ::eventfd(0, EFD_CLOEXEC);
    if (reaperWake < 0)
        return;
    try
    {
        reaper = std::thread([this] { reapWhenEnded(); });
    }
    catch (const std::system_error&)
    {
        // Without it, a service that ended is reaped when the next check is asked for.
    }
}

ModelCheckService::~ModelCheckService()
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        end();
        closing = true;
    }
    if (reaper.joinable())
    {
        wakeReaper();
        reaper.join();
    }
    if (reaperWake >= 0)
        ::close(reaperWake);
}

void ModelCheckService::wakeReaper()
{
    const std::uint64_t one = 1;
    while (::write(reaperWake, &one, sizeof(one)) < 0 && errno == EINTR)
    {
    }
}

void ModelCheckService::reapWhenEnded()
{
    // A pidfd becomes readable when its process ends: nothing else wakes this thread.
    int watched = -1;
    for (;;)
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            if (closing)
                break;
            if (newServiceHandle >= 0)
            {
                if (watched >= 0)
                    ::close(watched);
                watched = std::exchange(newServiceHandle, -1);
            }
        }
        pollfd events[2]{{reaperWake, POLLIN, 0}, {watched, POLLIN, 0}};
        if (::poll(events, watched >= 0 ? 2 : 1, -1) < 0)
            continue;
        std::uint64_t wakes = 0;
        if ((events[0].revents & POLLIN) != 0 && ::read(reaperWake, &wakes, sizeof(wakes)) < 0)
            continue;
        if (watched >= 0 && events[1].revents != 0)
        {
            const std::lock_guard<std::mutex> guard(lock);
            // Reaps the service if it is the one that runs; one started since runs on.
            running();
            ::close(watched);
            watched = -1;
        }
    }
    if (watched >= 0)
        ::close(watched);
}

void ModelCheckService::start()
{
    const auto executable = checkerExecutable();
    if (!executable.existsAsFile())
    {
        startError = "the model checker was not found: " + executable.getFullPathName().toStdString();
        return;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    {
        startError = std::string("the model checker could not be started: ") + std::strerror(errno);
        return;
    }
    const int serviceEnd = clearOfStandardDescriptors(ends[1]);

    // The request socket is the service's standard input; nothing else of ours reaches it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, serviceEnd, STDIN_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const auto path = executable.getFullPathName().toStdString();
    char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(serviceEnd);
    if (spawned != 0)
    {
        pid = -1;
        ::close(ends[0]);
        startError = std::string("the model checker could not be started: ") + std::strerror(spawned);
        return;
    }
    requests = ends[0];
    startError.clear();
    tookRequests = false;
    abandonedRequests = 0;
    // Taken while the service is surely ours: it cannot have been reaped yet.
    if (newServiceHandle >= 0)
        ::close(newServiceHandle);
    newServiceHandle = pidfdOf(pid);
    if (reaperWake >= 0)
        wakeReaper();
}

void ModelCheckService::end()
{
    if (pid < 0)
        return;
    // Killed rather than asked: it may still be in the runtime's start-up, which it would finish first.
    ::kill(pid, SIGKILL);
    reap(pid);
    if (newServiceHandle >= 0)
        ::close(std::exchange(newServiceHandle, -1));
    ::close(requests);
    pid = -1;
    requests = -1;
    untakenSince.reset();
}

bool ModelCheckService::running()
{
    if (pid < 0)
        return false;
    if (::waitpid(pid, nullptr, WNOHANG) != pid)
        return true;
    ::close(requests);
    pid = -1;
    requests = -1;
    untakenSince.reset();
    return false;
}

void ModelCheckService::restart()
{
    const std::lock_guard<std::mutex> guard(lock);
    end();
    start();
}

void ModelCheckService::requestTaken()
{
    const std::lock_guard<std::mutex> guard(lock);
    untakenSince.reset();
    tookRequests = true;
    abandonedRequests = 0;
}

void ModelCheckService::requestAbandoned()
{
    const std::lock_guard<std::mutex> guard(lock);
    ++abandonedRequests;
    // Nobody waits for it to be taken: a pause before the next request does not count against the service.
    untakenSince.reset();
}

bool ModelCheckService::hasTakenRequests()
{
    const std::lock_guard<std::mutex> guard(lock);
    return tookRequests;
}

bool ModelCheckService::send(const ModelFile& file, double sampleRate, int blockSize, int checkSocket)
{
    protocol::Request request;
    request.sampleRate = sampleRate;
    request.blockSize = blockSize;
    const int descriptors[protocol::descriptorsPerRequest]{file.descriptor(), checkSocket};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(descriptors))]{};
    iovec payload{&request, sizeof(request)};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    auto* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(descriptors));
    std::memcpy(CMSG_DATA(header), descriptors, sizeof(descriptors));

    // Never waits: a service whose queue is full has stopped taking requests and is replaced instead.
    auto sent = ::sendmsg(requests, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR)
        sent = ::sendmsg(requests, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent == static_cast<ssize_t>(sizeof(request));
}

int ModelCheckService::submit(const ModelFile& file, double sampleRate, int blockSize, std::string& error)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    {
        error = std::string("the model check could not be started: ") + std::strerror(errno);
        return -1;
    }
    const std::lock_guard<std::mutex> guard(lock);
    // A service that has ended, that has left a request untaken for too long (checks stopped before it took
    // them end no other way), that would take several abandoned requests first, or that cannot take the
    // request any more, is started again once.
    const auto now = std::chrono::steady_clock::now();
    const bool leftOneUntaken =
        tookRequests && untakenSince.has_value() && now - *untakenSince >= takeLimit.load();
    const bool holdsAbandoned = abandonedRequests >= abandonedRequestLimit;
    bool sent = !leftOneUntaken && !holdsAbandoned && running() && send(file, sampleRate, blockSize, ends[1]);
    if (!sent)
    {
        end();
        start();
        sent = pid >= 0 && send(file, sampleRate, blockSize, ends[1]);
    }
    if (sent && !untakenSince.has_value())
        untakenSince = now;
    ::close(ends[1]);
    if (!sent)
    {
        ::close(ends[0]);
        error =
            startError.empty() ? "the model checker could not be started: it takes no requests" : startError;
        return -1;
    }
    return ends[0];
}
