/*
 * Starts the helper with posix_spawn, handing it one end of a Unix socketpair at
 * helperSocketDescriptor, and exchanges protocol frames with it through the JUCE Linux event
 * loop's descriptor callbacks. send appends encoded frames to outgoing and writes what the
 * non-blocking socket takes. flushOutgoing watches for writing only while bytes remain.
 * serviceSocket flushes, reads, and passes complete frames to onFrame. End of stream, errors or
 * malformed data lead to end(), which disconnects, reaps the process and calls onEnded last. Weak
 * pointers to lifetime let queued callbacks see that the object was deleted.
 */
#include "WebViewHelperProcess.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn is given the parent's environment through this.
extern char** environ;

using varelon::webview_protocol::MessageType;

namespace
{
// The child's end must not sit on the descriptor it is to be copied to: posix_spawn's dup2 onto
// itself would keep its close-on-exec flag.
int moveAwayFromHelperDescriptor(int descriptor)
{
    if (descriptor != varelon::webview_protocol::helperSocketDescriptor)
        return descriptor;

    // F_DUPFD_CLOEXEC takes the lowest free descriptor above helperSocketDescriptor and marks it
    // close-on-exec, so only the dup2 copy reaches the helper.
    const auto moved =
        fcntl(descriptor, F_DUPFD_CLOEXEC, varelon::webview_protocol::helperSocketDescriptor + 1);
    close(descriptor);
    return moved;
}
} // namespace

std::unique_ptr<WebViewHelperProcess> WebViewHelperProcess::launch(const juce::File& executable,
                                                                   unsigned long hostWindow,
                                                                   FrameHandler onFrame,
                                                                   std::function<void()> onEnded)
{
    if (!executable.existsAsFile())
    {
        juce::Logger::writeToLog("Web view helper not found: " + executable.getFullPathName());
        return nullptr;
    }

    int ends[2];

    // SOCK_CLOEXEC keeps both ends out of the child except through dup2, which clears the flag on
    // its copy. SOCK_NONBLOCK is needed for the parent's end.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        return nullptr;

    const auto parentEnd = ends[0];
    const auto childEnd = moveAwayFromHelperDescriptor(ends[1]);

    // The helper reads with blocking calls of its own choosing; only our end stays non-blocking.
    fcntl(childEnd, F_SETFL, fcntl(childEnd, F_GETFL) & ~O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childEnd, varelon::webview_protocol::helperSocketDescriptor);

    const auto path = executable.getFullPathName().toStdString();
    // The helper gets its path, the host window id in decimal, and this process's id.
    const auto windowArgument = std::to_string(hostWindow);
    const auto parentArgument = std::to_string(getpid());
    char* const arguments[] = {const_cast<char*>(path.c_str()), const_cast<char*>(windowArgument.c_str()),
                               const_cast<char*>(parentArgument.c_str()), nullptr};

    pid_t processId = 0;
    const auto spawned = posix_spawn(&processId, path.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copy of the child's end even after a successful spawn. Otherwise recv
    // would never report end of stream when the helper dies.
    close(childEnd);

    // posix_spawn returns an error number instead of setting errno, hence strerror(spawned).
    if (spawned != 0)
    {
        close(parentEnd);
        juce::Logger::writeToLog("Web view helper could not be started: " + juce::String(strerror(spawned)));
        return nullptr;
    }

    return std::unique_ptr<WebViewHelperProcess>(
        new WebViewHelperProcess(processId, parentEnd, std::move(onFrame), std::move(onEnded)));
}

WebViewHelperProcess::WebViewHelperProcess(pid_t pid, int socketToUse, FrameHandler frameHandler,
                                           std::function<void()> endedHandler)
    : processId(pid), socket(socketToUse), onFrame(std::move(frameHandler)), onEnded(std::move(endedHandler))
{
    watchSocket(false);
}

// socket is already −1 after end(), which also reaped the process, so reap then returns at once.
// The quit frame is written only as far as the socket takes it without blocking.
WebViewHelperProcess::~WebViewHelperProcess()
{
    if (socket >= 0)
    {
        send(MessageType::quit);
        disconnect(); // the helper also quits when it sees the socket close
    }

    reap(2000);
}

// A failed flush ends the helper later from the message loop. The callback does nothing if this
// object was deleted or already ended.
void WebViewHelperProcess::send(MessageType type, const std::vector<std::string>& fields)
{
    if (socket < 0)
        return;

    if (!varelon::webview_protocol::fitsInOneFrame(fields))
    {
        juce::Logger::writeToLog("A message for the web view's helper is too large to send; dropped.");
        return;
    }

    outgoing += varelon::webview_protocol::encodeFrame(type, fields);

    if (!flushOutgoing())
        juce::MessageManager::callAsync(
            [this, alive = std::weak_ptr<bool>(lifetime)]
            {
                // Not from inside send: the caller may be the owner, in the middle of its work.
                if (!alive.expired() && socket >= 0)
                    end();
            });
}

// Registration is replaced to change the poll mask. The callback holds a weak pointer to lifetime
// because one may already be queued when this object is deleted.
void WebViewHelperProcess::watchSocket(bool alsoForWriting)
{
    if (socket >= 0)
        juce::LinuxEventLoop::unregisterFdCallback(socket);

    watchingForWriting = alsoForWriting;
    juce::LinuxEventLoop::registerFdCallback(
        socket,
        [this, alive = std::weak_ptr<bool>(lifetime)](int)
        {
            if (!alive.expired())
                serviceSocket();
        },
        static_cast<short>(alsoForWriting ? (POLLIN | POLLOUT) : POLLIN));
}

// The outgoing data is flushed first, since the callback may be for POLLOUT. Each callback reads
// at most 65536 bytes; EAGAIN leaves the rest for the next one. A return of 0, meaning end of
// stream, falls through to end().
void WebViewHelperProcess::serviceSocket()
{
    if (socket < 0)
        return;

    const std::weak_ptr<bool> alive = lifetime;

    if (!flushOutgoing())
    {
        end();
        return;
    }

    char buffer[65536];
    const auto received = recv(socket, buffer, sizeof(buffer), 0);

    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;

    if (received > 0)
    {
        reader.append(buffer, static_cast<std::size_t>(received));

        while (auto frame = reader.next())
        {
            onFrame(*frame);

            // onFrame may have deleted this object or ended the helper, so reading stops at once.
            if (alive.expired() || socket < 0)
                return;
        }

        if (!reader.isMalformed())
            return;
    }

    // End of stream, a broken socket or nonsense: the helper is gone or no longer trusted.
    end();
}

// The process is reaped before onEnded runs, as the header promises.
void WebViewHelperProcess::end()
{
    disconnect();
    reap(2000);

    // The handler usually deletes us: call it from a local, as the last thing we do.
    const auto ended = std::move(onEnded);
    ended();
}

// For example, with 100 bytes queued, if send takes 60 and then reports EAGAIN, 40 remain. Because
// watchingForWriting was false and outgoing is not empty, the check below switches to watching for
// writing. Once the queue drains, it switches back. Returns false only on a real socket error.
bool WebViewHelperProcess::flushOutgoing()
{
    while (!outgoing.empty())
    {
        // MSG_NOSIGNAL: a helper that died must not take the application down with SIGPIPE.
        const auto sent = ::send(socket, outgoing.data(), outgoing.size(), MSG_NOSIGNAL);

        if (sent < 0 && errno == EINTR)
            continue;

        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;

        if (sent < 0)
            return false;

        outgoing.erase(0, static_cast<std::size_t>(sent));
    }

    if (outgoing.empty() == watchingForWriting)
        watchSocket(!outgoing.empty());

    return true;
}

// socket −1 tells send, serviceSocket and the destructor that the connection is gone; unsent bytes
// are discarded.
void WebViewHelperProcess::disconnect()
{
    juce::LinuxEventLoop::unregisterFdCallback(socket);
    close(socket);
    socket = -1;
    outgoing.clear();
}

// waitpid with WNOHANG returns 0 while the child runs; any other result ends the wait. It polls
// every 10 ms up to millisecondsToWait, then sends SIGKILL and waits without a limit. processId 0
// makes a second call return at once.
void WebViewHelperProcess::reap(int millisecondsToWait)
{
    if (processId <= 0)
        return;

    for (int waited = 0; waited < millisecondsToWait; waited += 10)
    {
        if (waitpid(processId, nullptr, WNOHANG) != 0)
        {
            processId = 0;
            return;
        }

        juce::Thread::sleep(10);
    }

    kill(processId, SIGKILL);
    waitpid(processId, nullptr, 0);
    processId = 0;
}
