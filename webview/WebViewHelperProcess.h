#pragma once

#include "WebViewProtocol.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <sys/types.h>

/** The parent's side of varelon-webview-helper: starts the helper, talks to it over a socketpair
    and reaps it.

    Message thread only. Incoming frames are read through the message loop's descriptor callbacks
    (no reader thread, no polling); a frame handler may delete this object. Writes never block: what
    the socket cannot take now is kept and sent when it can.
*/
class WebViewHelperProcess
{
public:
    using FrameHandler = std::function<void(const varelon::webview_protocol::Frame&)>;

    /** Message thread only; spawns a process. Starts the helper embedding itself into hostWindow,
        or gives nothing when it cannot be started. onEnded runs once if the helper goes away on
        its own (it crashed, or its socket broke); the process has been reaped by then.
    */
    static std::unique_ptr<WebViewHelperProcess> launch(const juce::File& executable,
                                                        unsigned long hostWindow, FrameHandler onFrame,
                                                        std::function<void()> onEnded);

    /** Message thread only; may block for up to two seconds. Asks the helper to quit, waits for it
        briefly and kills it if it is still there.
    */
    ~WebViewHelperProcess();

    /** Message thread only; never blocks. Frames sent after the helper has gone, and frames too
        large for the protocol, are dropped.
    */
    void send(varelon::webview_protocol::MessageType type, const std::vector<std::string>& fields = {});

    /** Any thread. The helper's process id, while it runs. */
    pid_t getProcessId() const { return processId; }

private:
    WebViewHelperProcess(pid_t processId, int socket, FrameHandler onFrame, std::function<void()> onEnded);

    void watchSocket(bool alsoForWriting);
    void serviceSocket();
    bool flushOutgoing();
    void end();
    void disconnect();
    void reap(int millisecondsToWait);

    pid_t processId;
    int socket;
    FrameHandler onFrame;
    std::function<void()> onEnded;
    varelon::webview_protocol::FrameReader reader;
    std::string outgoing;
    bool watchingForWriting = false;

    // Expires with this object, so that a queued descriptor callback or a frame handler that
    // deleted us can tell.
    std::shared_ptr<bool> lifetime = std::make_shared<bool>(true);

    JUCE_DECLARE_NON_COPYABLE(WebViewHelperProcess)
};
