/*
 * A listener thread accepts one connection at a time and reads until the end of the headers. It
 * looks up the request path in the fixed map and writes a single response, after which the
 * unique_ptr closes the connection. The constructor binds an ephemeral port and starts the thread
 * only if binding succeeds; getPort reports that port.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <map>

/** A tiny HTTP server on 127.0.0.1 that answers GET requests with fixed HTML pages, one
    connection at a time, for the live web-view tests. Unknown paths get 404.
*/
class LoopbackPageServer : private juce::Thread
{
public:
    explicit LoopbackPageServer(std::map<juce::String, juce::String> pagesByPath)
        : juce::Thread("loopback page server"), pages(std::move(pagesByPath))
    {
        if (listener.createListener(0, "127.0.0.1"))
            startThread();
    }

    // Closing the listener makes the blocked waitForNextConnection return, so the loop can see the
    // exit flag. The thread is then given five seconds to stop.
    ~LoopbackPageServer() override
    {
        signalThreadShouldExit();
        listener.close(); // wakes the accept
        stopThread(5000);
    }

    int getPort() const { return listener.getBoundPort(); }
    juce::String urlFor(const juce::String& path) const
    {
        return "http://127.0.0.1:" + juce::String(getPort()) + path;
    }

private:
    void run() override
    {
        while (!threadShouldExit())
        {
            std::unique_ptr<juce::StreamingSocket> connection(listener.waitForNextConnection());

            if (connection != nullptr)
                answer(*connection);
        }
    }

    void answer(juce::StreamingSocket& connection)
    {
        juce::MemoryBlock request;

        // Reading stops at the blank line ending the headers, or once 64 KiB have arrived. Five
        // seconds of silence, or a closed or failed read, drops the connection unanswered. A
        // request body is never read.
        while (!request.toString().contains("\r\n\r\n") && request.getSize() < 65536)
        {
            char buffer[4096];

            if (connection.waitUntilReady(true, 5000) != 1)
                return;

            const auto received = connection.read(buffer, sizeof(buffer), false);

            if (received <= 0)
                return;

            request.append(buffer, (size_t)received);
        }

        // The request line's target, without its query.
        const auto path = request.toString()
                              .fromFirstOccurrenceOf(" ", false, false)
                              .upToFirstOccurrenceOf(" ", false, false)
                              .upToFirstOccurrenceOf("?", false, false);
        const auto found = pages.find(path);
        const auto status = found != pages.end() ? juce::String("200 OK") : juce::String("404 Not Found");
        const auto body = found != pages.end() ? found->second : juce::String("not found");
        const auto bodyBytes = body.toStdString();
        // Content-Length is the byte count of the UTF-8 body rather than its character count.
        // Connection: close tells the client that no further request will be served on this
        // socket.
        const auto response = "HTTP/1.1 " + status +
                              "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                              juce::String((int)bodyBytes.size()) + "\r\nConnection: close\r\n\r\n" + body;
        const auto responseBytes = response.toStdString();
        connection.write(responseBytes.data(), (int)responseBytes.size());
    }

    std::map<juce::String, juce::String> pages;
    juce::StreamingSocket listener;
};
