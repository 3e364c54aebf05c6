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
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace varelon::server
{
/** The HTTP service: an accept loop on a thread of its own and one thread per connection, all of which
    hold this object alive, so a connection thread that a stop cannot end never touches freed memory.
    Create through std::make_shared; control it from one thread at a time.
*/
class HttpService : public std::enable_shared_from_this<HttpService>
{
public:
    /** `clientTimeout`: how long a connection may wait for its client before it is closed, so no thread
        waits forever on a silent one: for a whole request head, counted from when it begins to wait for
        one (accepted, or its previous answer sent), and, while a request is served, for any progress (a
        byte of the body arriving, or the client taking a byte of the answer). Checked every second (more
        often for short ones).
    */
    explicit HttpService(std::chrono::steady_clock::duration clientTimeout = std::chrono::seconds(60));
    ~HttpService();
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
        finished it and closed, or until `timeout` has passed. Returns whether all closed in time. The
        connections still active then are closed too, and every thread of the service has ended when
        this returns, unless one is stuck outside its socket for over a second (it is left to end alone).
        Control thread; blocks for at most `timeout` plus a second.
    */
    bool stop(std::chrono::steady_clock::duration timeout);

private:
    static constexpr auto notWaiting = std::numeric_limits<std::chrono::steady_clock::rep>::max();
    struct Connection
    {
        int descriptor = -1;
        bool awaitingHead = true; ///< no whole request head since the last answer
        std::chrono::steady_clock::time_point awaitingSince;
        bool shutDown = false; ///< closed by a stop or a time-out
        /** While a request is served: since when the thread waits for the client (clock ticks), or
            notWaiting. Written by the connection's thread without the lock. */
        std::atomic<std::chrono::steady_clock::rep> clientWaitSince{notWaiting};
        /** The client wait the watch last looked at, and the bytes of the answer then still queued on the
            socket unacknowledged: fewer at the next look means the client took some. Watch only. */
        std::chrono::steady_clock::rep watchedWaitSince = notWaiting;
        int watchedQueuedBytes = 0;
        std::thread thread; ///< serves the connection; joined once it has ended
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
    void watchClients();
    void closeSlowConnections();
    static bool clientTookBytes(Connection& connection, std::chrono::steady_clock::rep waitingSince);
    void joinEndedThreads();
    void shutDown(Connection& connection);

    const std::chrono::steady_clock::duration clientTimeout;
    boost::asio::io_context context;
    std::list<AcceptLoop> acceptLoops;     ///< a list: handlers keep references to its elements
    boost::asio::steady_timer clientWatch; ///< wakes the accept thread to close connections of slow clients
    unsigned short boundPort = 0;
    Handler handler;
    std::thread acceptThread; ///< runs `context`; joined by a stop

    std::mutex mutex; ///< guards the fields below
    std::condition_variable changed;
    std::list<Connection> connections;      ///< a list: each thread keeps an iterator to its entry
    std::list<Connection> endedConnections; ///< whose threads have ended or are ending, to be joined
    std::atomic<bool> stopping{false};
};
} // namespace varelon::server
