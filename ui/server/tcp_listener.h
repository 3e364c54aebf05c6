#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace varelon::server
{
/** The listening sockets of one server: 127.0.0.1 and, where the system has it, ::1, on one port. */
struct TcpListener
{
    std::vector<boost::asio::ip::tcp::acceptor> acceptors;
    unsigned short port = 0;
    std::string error; ///< empty on success
};

/** Opens the listener on loopback only: the file API writes files and starts programs, and the page
    is always loaded from 127.0.0.1. `port` -1 or 0 picks a free port; other values outside 1 to 65535
    fail, as does a port in use. The acceptors are close-on-exec from their creation and non-blocking.
    Caller's thread; the acceptors belong to `context`.
*/
TcpListener OpenTcpListener(boost::asio::io_context& context, std::int64_t port);

/** Takes one pending connection of `acceptor` (of `protocol`), close-on-exec from its creation, so no
    program started meanwhile on another thread inherits it. The error is would_block when none is
    pending. The socket blocks and belongs to the acceptor's context. Accept thread.
*/
boost::asio::ip::tcp::socket acceptWithoutInheritance(boost::asio::ip::tcp::acceptor& acceptor,
                                                      const boost::asio::ip::tcp& protocol,
                                                      boost::system::error_code& error);
} // namespace varelon::server
