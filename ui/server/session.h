#pragma once

#include "http_message.h"

#include <boost/asio/ip/tcp.hpp>

namespace varelon::server
{
/** What a connection tells its server, so that a stop can close connections that wait for a request
    head at once and wait for those serving a request, and so that a connection whose client is too slow
    (a head that takes too long, or no progress while a request is served) can be closed.
    Implemented by the service; called on the connection's thread.
*/
class ConnectionTracker
{
public:
    virtual ~ConnectionTracker() = default;

    /** A whole request head has arrived; false when the server is stopping or has closed the
        connection (do not serve it then).
    */
    virtual bool beginRequest() = 0;

    /** The answer has been sent and the connection waits for the next head; false when the server is
        stopping.
    */
    virtual bool endRequest() = 0;

    /** Whether the server is stopping, so the answer in progress should close the connection. */
    virtual bool isStopping() const = 0;

    /** The thread begins to wait for the client: for bytes to read, or for room to send. While a request
        is served, a wait that lasts too long makes the server close the connection, unless the client
        meanwhile takes bytes already queued on the socket. Never blocks.
    */
    virtual void beginClientWait() = 0;

    /** The wait has ended: the client made progress, or the socket failed. Never blocks. */
    virtual void endClientWait() = 0;
};

/** Serves the requests of one connection until the client or the server ends it: reads each head,
    passes the request with its streaming body to `handler`, then sends the answer (file bodies
    straight from disk). Keep-alive, no body size limit; a head (at most Beast's 8 KiB) and each
    chunk header or trailer section must fit in a 64 KiB buffer. A head that cannot be framed soundly
    (two "Host" fields, a "Transfer-Encoding" that does not end in chunked) or a malformed body is
    answered 400, a transfer coding other than chunked 501, and the connection closed. Every read and
    write is reported to `tracker` as a wait for the client; time-outs are the server's: it shuts the
    socket down. Connection thread; blocks on the socket. Does not take ownership of anything.
*/
void serveConnection(boost::asio::ip::tcp::socket& socket, const Handler& handler,
                     ConnectionTracker& tracker);
} // namespace varelon::server
