#pragma once

#include "http_message.h"

#include <boost/asio/ip/tcp.hpp>

namespace varelon::server
{
/** What a connection tells its server, so that a stop can close idle connections at once and wait
    for active ones. Implemented by the service; called on the connection's thread.
*/
class ConnectionTracker
{
public:
    virtual ~ConnectionTracker() = default;

    /** The first bytes of a request have arrived; false when the server is stopping (close instead). */
    virtual bool beginRequest() = 0;

    /** The answer has been sent and the connection waits; false when the server is stopping. */
    virtual bool endRequest() = 0;

    /** Whether the server is stopping, so the answer in progress should close the connection. */
    virtual bool isStopping() const = 0;
};

/** Serves the requests of one connection until the client or the server ends it: reads each header,
    passes the request with its streaming body to `handler`, then sends the answer (file bodies
    straight from disk). Keep-alive, no time-outs, no body size limit.
    Connection thread; blocks on the socket. Does not take ownership of anything.
*/
void serveConnection(boost::asio::ip::tcp::socket& socket, const Handler& handler,
                     ConnectionTracker& tracker);
} // namespace varelon::server
