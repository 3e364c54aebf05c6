#pragma once

#include "WebViewProtocol.h"

#include <glib.h>

#include <functional>

namespace varelon::webview_helper
{
/** The helper's end of the socket to the parent: frames in through the GLib main loop, frames out
    with blocking writes (the parent always reads, on its message thread).

    GLib main thread only.
*/
class ParentConnection
{
public:
    using FrameHandler = std::function<void(const webview_protocol::Frame&)>;

    /** Takes ownership of the socket. onClosed runs once when the parent hangs up or speaks
        nonsense; nothing is received after it.
    */
    ParentConnection(int socket, FrameHandler onFrame, std::function<void()> onClosed);
    ~ParentConnection();

    /** Sends one frame; a parent that is gone is noticed on the reading side. False when the
        frame was too large to send (reported on standard error) or the parent is gone.
    */
    bool send(webview_protocol::MessageType type, const std::vector<std::string>& fields = {});

private:
    static gboolean readable(gint, GIOCondition, gpointer self);
    bool readAvailable();

    int socket;
    guint watch = 0;
    webview_protocol::FrameReader reader;
    FrameHandler onFrame;
    std::function<void()> onClosed;
};
} // namespace varelon::webview_helper
