#pragma once

#include "connection_limits.h"
#include "http_message.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace varelon::server
{
/** The HTTP service: an accept loop on a thread of its own and one thread per connection, all of which
    hold this object alive, so a connection that outlives a stop's deadline never touches freed memory.
    Create through std::make_shared; control it from one thread at a time.
*/
class HttpService : public std::enable_shared_from_this<HttpService>
{
public:
    /** `headTimeout`: how long a connection may take to deliver a whole request head, counted from when
        it begins to wait for one (accepted, or its previous answer sent); then it is closed, so no
        thread waits forever on a silent client. Checked every second (more often for short ones).
    */
    explicit HttpService(std::chrono::steady_clock::duration headTimeout = std::chrono::seconds(60));
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    /** Opens the loopback listener (see OpenTcpListener); returns the error, empty on success.
        Control thread; binds sockets.
    */
    std::string listen(std::int64_t port);

    /** The bound port; 0 before a successful listen. Any thread. */
    unsigned short port() const { return boundPort; }

    /** Starts accepting in the background; each connection is served by `handler` on its own thread.
        Beyond connectionCap() connections at once, new ones are closed as soon as they are accepted.
        Control thread; call once, after a successful listen. Takes a copy of the handler.
    */
    void serve(Handler handler);

    /** Graceful stop: closes the listener at once, and the connections that wait for a request head
        (idle, or with part of a head sent), then waits until every connection serving a request has
        finished it and closed, or until `timeout` has passed. Returns whether all closed in time;
        connections still active then end after their request.
        Control thread; blocks for at most `timeout` plus the time to close the listener.
    */
    bool stop(std::chrono::steady_clock::duration timeout);

private:
    struct Connection
    {
        int descriptor;
        bool awaitingHead; ///< no whole request head since the last answer
        std::chrono::steady_clock::time_point awaitingSince;
        bool shutDown; ///< closed by a stop or the head time-out
    };
    /** One listening socket and the pause its loop takes after a failed accept. */
    struct AcceptLoop
    {
        boost::asio::ip::tcp::acceptor acceptor;
        boost::asio::ip::tcp protocol;
        boost::asio::steady_timer pause;
        AcceptBackoff backoff;
    };
    class Tracker;

    void acceptNext(AcceptLoop& loop);
    void acceptOne(AcceptLoop& loop);
    void startConnection(boost::asio::ip::tcp::socket socket);
    void runConnection(boost::asio::ip::tcp::socket& socket, std::list<Connection>::iterator entry);
    void watchHeads();
    void shutDown(Connection& connection);

    const std::chrono::steady_clock::duration headTimeout;
    boost::asio::io_context context;
    std::list<AcceptLoop> acceptLoops;   ///< a list: handlers keep references to its elements
    boost::asio::steady_timer headWatch; ///< wakes the accept thread to close connections with slow heads
    unsigned short boundPort = 0;
    Handler handler;

    std::mutex mutex; ///< guards the fields below
    std::condition_variable changed;
    std::list<Connection> connections;
    bool acceptLoopRunning = false;
    std::atomic<bool> stopping{false};
};
} // namespace varelon::server
