/*
 * Moves frames between the helper and the parent over the socket. A GLib descriptor watch calls
 * readable on input, hang-up or error. readAvailable makes one recv into the FrameReader and
 * passes each complete frame to onFrame, while send writes one encoded frame with blocking sends.
 * When a read finds the stream closed, failed or malformed, the watch is removed and onClosed
 * runs.
 */
#include "ParentConnection.h"

#include <glib-unix.h>

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace varelon::webview_helper
{
ParentConnection::ParentConnection(int socketToUse, FrameHandler frameHandler,
                                   std::function<void()> closedHandler)
    : socket(socketToUse), onFrame(std::move(frameHandler)), onClosed(std::move(closedHandler))
{
    watch = g_unix_fd_add(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readable, this);
}

ParentConnection::~ParentConnection()
{
    if (watch != 0)
        g_source_remove(watch);

    close(socket);
}

bool ParentConnection::send(webview_protocol::MessageType type, const std::vector<std::string>& fields)
{
    if (!webview_protocol::fitsInOneFrame(fields))
    {
        std::fprintf(stderr, "varelon-webview-helper: a message of type %u is too large to send; dropped\n",
                     static_cast<unsigned>(type));
        return false;
    }

    const auto frame = webview_protocol::encodeFrame(type, fields);

    for (std::size_t sent = 0; sent < frame.size();)
    {
        // MSG_NOSIGNAL: a parent that died must not kill us with SIGPIPE before we notice the hang-up.
        const auto result = ::send(socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);

        // A send interrupted by a signal is retried from the same offset.
        if (result < 0 && errno == EINTR)
            continue;

        // With 0 bytes sent or any other error, send gives up with false; the hang-up itself is
        // noticed by the watch.
        if (result <= 0)
            return false;

        sent += static_cast<std::size_t>(result);
    }

    return true;
}

gboolean ParentConnection::readable(gint, GIOCondition, gpointer self)
{
    auto& connection = *static_cast<ParentConnection*>(self);

    if (connection.readAvailable())
        return G_SOURCE_CONTINUE;

    // Returning G_SOURCE_REMOVE ends the watch, so it is zeroed to keep the destructor from
    // removing it again.
    connection.watch = 0;
    connection.onClosed();
    return G_SOURCE_REMOVE;
}

bool ParentConnection::readAvailable()
{
    char buffer[16384];
    const auto received = recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT);

    // With MSG_DONTWAIT, a wakeup that finds nothing to read is no failure, and the watch stays.
    if (received < 0)
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;

    // 0 bytes means the parent closed its end.
    if (received == 0)
        return false;

    reader.append(buffer, static_cast<std::size_t>(received));

    // One recv may complete several frames or none; the rest waits in the reader.
    while (auto frame = reader.next())
        onFrame(*frame);

    return !reader.isMalformed();
}
} // namespace varelon::webview_helper
