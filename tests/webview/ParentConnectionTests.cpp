// The helper's end of the socket, on a socketpair: no display, no WebKit.

#include "ParentConnection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace varelon;

TEST(ParentConnection, RefusesAFrameTooLargeForTheParentAndKeepsTheStream)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    webview_helper::ParentConnection connection(
        ends[0], [](const webview_protocol::Frame&) {}, [] {});

    // The parent's reader would give up on the whole stream at such a frame.
    const std::string huge(webview_protocol::maxSingleFieldBytes + 1, 'x');
    EXPECT_FALSE(connection.send(webview_protocol::MessageType::scriptMessage, {huge}));
    EXPECT_TRUE(connection.send(webview_protocol::MessageType::loadFinished, {"http://127.0.0.1/"}));

    // Only the small frame went out, whole.
    webview_protocol::FrameReader reader;
    char buffer[4096];
    const auto received = recv(ends[1], buffer, sizeof(buffer), 0);
    ASSERT_GT(received, 0);
    reader.append(buffer, static_cast<std::size_t>(received));
    const auto frame = reader.next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->type, webview_protocol::MessageType::loadFinished);
    EXPECT_EQ(frame->field(0), "http://127.0.0.1/");
    EXPECT_FALSE(reader.next().has_value());
    close(ends[1]);
}
