#include "tcp_listener.h"

#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace varelon::server
{
namespace
{
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Programs started by "/api/open" must not inherit the listener and hold the port after a stop: the
// descriptor is made close-on-exec as it is created, so no spawn on another thread comes in between.
boost::system::error_code openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint)
{
    const int descriptor = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (descriptor < 0)
        return {errno, boost::system::system_category()};
    boost::system::error_code error;
    acceptor.assign(endpoint.protocol(), descriptor, error);
    if (error)
    {
        ::close(descriptor);
        return error;
    }
    // Accepting never blocks the accept thread, even when a pending connection vanishes.
    acceptor.non_blocking(true, error);
    if (!error)
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error && endpoint.address().is_v6())
        acceptor.set_option(net::ip::v6_only(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(net::socket_base::max_listen_connections, error);
    return error;
}

bool hasNoIpv6Loopback(const boost::system::error_code& error)
{
    return error == net::error::address_family_not_supported ||
           error == boost::system::errc::address_not_available;
}
} // namespace

TcpListener OpenTcpListener(net::io_context& context, std::int64_t port)
{
    TcpListener listener;
    if (port == -1)
        port = 0;
    if (port < 0 || port > 65535)
    {
        listener.error = "invalid port " + std::to_string(port);
        return listener;
    }

    // A free port of 127.0.0.1 may be taken on ::1; then another free port is tried.
    const int attempts = port == 0 ? 16 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        listener.acceptors.clear();
        tcp::acceptor v4(context);
        auto error = openAcceptor(v4, {net::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        if (error)
        {
            listener.error = error.message();
            return listener;
        }
        const auto boundPort = v4.local_endpoint().port();
        listener.acceptors.push_back(std::move(v4));

        tcp::acceptor v6(context);
        error = openAcceptor(v6, {net::ip::address_v6::loopback(), boundPort});
        if (!error)
            listener.acceptors.push_back(std::move(v6));
        if (!error || hasNoIpv6Loopback(error))
        {
            listener.port = boundPort;
            listener.error.clear();
            return listener;
        }
        listener.error = error.message();
    }
    listener.acceptors.clear();
    return listener;
}
tcp::socket acceptWithoutInheritance(tcp::acceptor& acceptor, const tcp& protocol,
                                     boost::system::error_code& error)
{
    tcp::socket socket(acceptor.get_executor());
    int descriptor = -1;
    do
        descriptor = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
    {
        error.assign(errno, boost::system::system_category());
        return socket;
    }
    socket.assign(protocol, descriptor, error);
    if (error)
        ::close(descriptor);
    return socket;
}
} // namespace varelon::server
