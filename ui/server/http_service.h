#pragma once

#include "http_message.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace varelon::server
{
/** The HTTP service: an accept loop on a thread of its own and one thread per connection, all of which
    hold this object alive, so a connection that outlives a stop's deadline never touches freed memory.
    Create through std::make_shared; control it from one thread at a time.
*/
class HttpService : public std::enable_shared_from_this<HttpService>
{
public:
    HttpService() = default;
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    /** Opens the loopback listener (see OpenTcpListener); returns the error, empty on success.
        Control thread; binds sockets.
    */
    std::string listen(std::int64_t port);

    /** The bound port; 0 before a successful listen. Any thread. */
    unsigned short port() const { return boundPort; }

    /** Starts accepting in the background; each connection is served by `handler` on its own thread.
        Control thread; call once, after a successful listen. Takes a copy of the handler.
    */
    void serve(Handler handler);

    /** Graceful stop: closes the listener at once and idle connections, then waits until every active
        connection has finished its request and closed, or until `timeout` has passed. Returns whether
        all closed in time; connections still active then end after their request.
        Control thread; blocks for at most `timeout` plus the time to close the listener.
    */
    bool stop(std::chrono::steady_clock::duration timeout);

private:
    struct Connection
    {
        int descriptor;
        bool idle;
    };
    class Tracker;

    void acceptNext(boost::asio::ip::tcp::acceptor& acceptor);
    void startConnection(boost::asio::ip::tcp::socket socket);
    void runConnection(boost::asio::ip::tcp::socket& socket, std::list<Connection>::iterator entry);

    boost::asio::io_context context;
    std::vector<boost::asio::ip::tcp::acceptor> acceptors;
    unsigned short boundPort = 0;
    Handler handler;

    std::mutex mutex; ///< guards the fields below
    std::condition_variable changed;
    std::list<Connection> connections;
    bool acceptLoopRunning = false;
    std::atomic<bool> stopping{false};
};
} // namespace varelon::server
