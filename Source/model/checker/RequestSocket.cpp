/*
 * Reads one request message from the request socket with recvmsg, taking the fixed-size Request as
 * payload and the descriptors sent with it as SCM_RIGHTS, and reports whether the socket is still
 * open and whether the message was whole. closeDescriptors releases whatever descriptors a
 * received request holds.
 */
#include "RequestSocket.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <sys/socket.h>
#include <unistd.h>

namespace protocol = model_check_protocol;

ReceivedRequest receiveRequest(int requestSocket)
{
    ReceivedRequest received;
    // Slot 0 takes the model's sealed copy and slot 1 the check socket. Both start at -1, so a
    // descriptor that never came reads as none.
    int descriptors[protocol::descriptorsPerRequest]{-1, -1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(descriptors))];
    iovec payload{&received.request, sizeof(received.request)};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    auto length = ::recvmsg(requestSocket, &message, MSG_CMSG_CLOEXEC);
    while (length < 0 && errno == EINTR)
        length = ::recvmsg(requestSocket, &message, MSG_CMSG_CLOEXEC);
    // Zero bytes means the peer closed the socket. An error other than EINTR is treated the same
    // way, so open stays false.
    if (length <= 0)
        return received;
    received.open = true;

    int count = 0;
    for (auto* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header))
    {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        // These are the descriptor bytes in this header; for example, two ints give 8 bytes, so i
        // runs 0 and 1.
        const auto bytes = header->cmsg_len - CMSG_LEN(0);
        for (size_t i = 0; i < bytes / sizeof(int); ++i)
        {
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (count < protocol::descriptorsPerRequest)
                descriptors[count++] = descriptor;
            else
                ::close(descriptor);
        }
    }
    received.modelFile = descriptors[0];
    received.checkSocket = descriptors[1];
    // A short or truncated message still returns the descriptors it carried, so the caller can
    // close them.
    received.complete = length == static_cast<ssize_t>(sizeof(received.request)) &&
                        count == protocol::descriptorsPerRequest && (message.msg_flags & MSG_CTRUNC) == 0;
    return received;
}

void closeDescriptors(const ReceivedRequest& received)
{
    for (const int descriptor : {received.modelFile, received.checkSocket})
        if (descriptor >= 0)
            ::close(descriptor);
}
