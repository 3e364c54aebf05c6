#include "session.h"

#include "http_date.h"
#include "log_line.h"
#include "url_codec.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

#include <cctype>
#include <cerrno>
#include <limits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/sendfile.h>

namespace varelon::server
{
namespace
{
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Parser = http::request_parser<http::buffer_body>;

// The most that the framing of a request may hold in memory: its head, and each chunk header or trailer
// section of a chunked body. Far above what clients send; bodies stream through whatever their size.
constexpr std::size_t framingLimitBytes = 64 * 1024;

std::string lowerCase(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isClosedByPeer(const boost::system::error_code& error)
{
    return error == http::error::end_of_stream || error == http::error::partial_message ||
           error == net::error::eof || error == net::error::connection_reset ||
           error == net::error::broken_pipe || error == net::error::shut_down;
}

/** Marks one wait for the client, so the server can tell a stalled client from a busy handler. */
class ClientWait
{
public:
    explicit ClientWait(ConnectionTracker& tracker) : tracker(tracker) { tracker.beginClientWait(); }
    ~ClientWait() { tracker.endClientWait(); }
    ClientWait(const ClientWait&) = delete;
    ClientWait& operator=(const ClientWait&) = delete;

private:
    ConnectionTracker& tracker;
};

/** The connection's socket as Beast reads and writes it: each call is one wait for the client, and
    returns as soon as any byte has passed (a read as any read does; a write because it is sent without
    blocking and waits in poll), so a wait lasts exactly as long as the client makes no progress.
*/
class WatchedSocket
{
public:
    WatchedSocket(tcp::socket& socket, ConnectionTracker& tracker) : socket(socket), tracker(tracker) {}

    template <class Buffers> std::size_t read_some(const Buffers& buffers, boost::system::error_code& error)
    {
        const ClientWait wait(tracker);
        return socket.read_some(buffers, error);
    }

    template <class Buffers> std::size_t read_some(const Buffers& buffers)
    {
        const ClientWait wait(tracker);
        return socket.read_some(buffers);
    }

    template <class Buffers> std::size_t write_some(const Buffers& buffers, boost::system::error_code& error)
    {
        const ClientWait wait(tracker);
        return socket.send(buffers, MSG_DONTWAIT, error);
    }

    template <class Buffers> std::size_t write_some(const Buffers& buffers)
    {
        const ClientWait wait(tracker);
        return socket.send(buffers, MSG_DONTWAIT);
    }

    int descriptor() { return socket.native_handle(); }

    /** Sends up to `count` bytes of the open file from `position` on; as sendfile. */
    ssize_t sendFile(int fileDescriptor, off_t& position, std::size_t count)
    {
        const ClientWait wait(tracker);
        return ::sendfile(descriptor(), fileDescriptor, &position, count);
    }

    /** Waits until the socket takes more bytes; false when polling fails. */
    bool waitUntilWritable()
    {
        const ClientWait wait(tracker);
        pollfd entry{descriptor(), POLLOUT, 0};
        for (;;)
        {
            const int result = ::poll(&entry, 1, -1);
            if (result > 0)
                return true;
            if (result < 0 && errno != EINTR)
                return false;
        }
    }

private:
    tcp::socket& socket;
    ConnectionTracker& tracker;
};

/** The body of the request being served, read from the socket as the handler asks for it. */
class SocketRequestBody final : public RequestBody
{
public:
    SocketRequestBody(WatchedSocket& socket, beast::flat_buffer& buffer, Parser& parser)
        : socket(socket), buffer(buffer), parser(parser)
    {
        const auto expect = parser.get()[http::field::expect];
        waitsForContinue = parser.get().version() >= 11 && lowerCase(std::string(expect)) == "100-continue";
    }

    std::size_t read(char* destination, std::size_t size, std::string& error) override
    {
        if (!pendingError.empty())
        {
            error = std::move(pendingError);
            return 0;
        }
        if (parser.is_done() || size == 0)
            return 0;
        if (waitsForContinue)
        {
            // The client waits for this before it sends the body; only sent when the body is wanted.
            waitsForContinue = false;
            static constexpr char interim[] = "HTTP/1.1 100 Continue\r\n\r\n";
            boost::system::error_code ignored;
            net::write(socket, net::buffer(interim, sizeof(interim) - 1), ignored);
        }

        for (;;)
        {
            auto& body = parser.get().body();
            body.data = destination;
            body.size = size;
            boost::system::error_code failure;
            http::read_some(socket, buffer, parser, failure);
            if (failure == http::error::need_buffer)
                failure = {};
            const auto count = size - body.size;
            if (failure)
            {
                malformed = !isClosedByPeer(failure);
                (count > 0 ? pendingError : error) = describe(failure);
                return count;
            }
            if (count > 0 || parser.is_done())
                return count;
        }
    }

    /** Whether the body's framing broke (a chunk header or trailer malformed or too long). */
    bool isMalformed() const { return malformed; }

private:
    static std::string describe(const boost::system::error_code& failure)
    {
        return isClosedByPeer(failure) && failure != net::error::connection_reset
                   ? "unexpected EOF"
                   : lowerCase(failure.message());
    }

    WatchedSocket& socket;
    beast::flat_buffer& buffer;
    Parser& parser;
    bool waitsForContinue = false;
    bool malformed = false;
    std::string pendingError;
};

// Sends a file range without copying it through user space; counts what the socket took in `sentBytes`.
bool sendFileRange(WatchedSocket& socket, int fileDescriptor, std::uint64_t offset, std::uint64_t length,
                   std::uint64_t& sentBytes)
{
    auto position = static_cast<off_t>(offset);
    while (length > 0)
    {
        const auto sent = socket.sendFile(
            fileDescriptor, position, static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30)));
        if (sent > 0)
        {
            length -= static_cast<std::uint64_t>(sent);
            sentBytes += static_cast<std::uint64_t>(sent);
            continue;
        }
        if (sent == 0)
            return false; // the file shrank: the promised length can no longer be kept
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || !socket.waitUntilWritable())
            return false;
    }
    return true;
}

bool hasNoBody(http::status status)
{
    const auto code = static_cast<unsigned>(status);
    return code < 200 || code == 204 || code == 304;
}

// Holds back partial packets while an answer is written in pieces, then sends the rest at once.
class CorkedSocket
{
public:
    explicit CorkedSocket(int descriptor) : descriptor(descriptor) { set(1); }
    ~CorkedSocket() { set(0); }

private:
    void set(int value) { ::setsockopt(descriptor, IPPROTO_TCP, TCP_CORK, &value, sizeof(value)); }
    int descriptor;
};

// sendfile takes no flags: while file ranges are sent the socket itself does not block, so each call
// returns with what the client has made room for. Reads stay blocking, which costs no extra calls.
// Small answers skip the switch: a blocking call for them waits for no more than the client must take
// anyway before the sender sees room again (a loopback segment holds 64 KiB).
constexpr std::uint64_t blockingAnswerBytes = 64 * 1024;

class NonBlockingSocket
{
public:
    NonBlockingSocket(int descriptor, bool wanted) : descriptor(wanted ? descriptor : -1) { set(1); }
    ~NonBlockingSocket() { set(0); }

private:
    void set(int value)
    {
        if (descriptor >= 0)
            ::ioctl(descriptor, FIONBIO, &value);
    }
    int descriptor;
};

// Writes the answer to the corked socket; whether all of it went out. `bodyBytesSent` counts the body
// bytes the socket took.
bool writeResponse(WatchedSocket& socket, const Request& request, Response& response, bool keepAlive,
                   std::uint64_t& bodyBytesSent)
{
    http::response<http::empty_body> message{response.status, request.header.version()};
    for (const auto& field : response.headers)
        message.insert(field.name_string(), field.value());
    if (message.find(http::field::date) == message.end())
        message.set(http::field::date, formatHttpDate(std::time(nullptr)));
    if (!hasNoBody(response.status))
        message.content_length(response.body.size());
    message.keep_alive(keepAlive);

    boost::system::error_code failure;
    http::response_serializer<http::empty_body> serializer{message};
    http::write_header(socket, serializer, failure);
    if (failure)
        return false;
    if (request.header.method() == http::verb::head || hasNoBody(response.status))
        return true;

    const NonBlockingSocket nonBlocking(socket.descriptor(), response.body.file() != nullptr &&
                                                                 response.body.size() > blockingAnswerBytes);
    for (const auto& piece : response.body.pieces())
    {
        if (piece.fileLength == 0)
        {
            bodyBytesSent += net::write(socket, net::buffer(piece.text), failure);
            if (failure)
                return false;
        }
        else if (!sendFileRange(socket, response.body.file()->descriptor, piece.fileOffset, piece.fileLength,
                                bodyBytesSent))
        {
            return false;
        }
    }
    return true;
}

// Sends the answer and tells its listener how much of the body went out; whether all of it did.
bool sendResponse(WatchedSocket& socket, const Request& request, Response& response, bool keepAlive)
{
    const CorkedSocket cork(socket.descriptor());
    std::uint64_t bodyBytesSent = 0;
    const bool sent = writeResponse(socket, request, response, keepAlive, bodyBytesSent);
    // Still corked, the socket holds back the end of the answer: the access log has its line before the
    // client has the whole answer, as when the line was written first.
    if (response.delivery)
        response.delivery->delivered(response.status, bodyBytesSent);
    return sent;
}

// Answers a request that is not served, before the connection ends; returns the body bytes the socket
// took.
std::uint64_t sendRefusal(WatchedSocket& socket, http::status status)
{
    // Static storage that never ends: connection threads may outlive the program's exit handlers.
    static constexpr std::string_view badRequest =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request";
    static constexpr std::string_view notImplemented =
        "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: 19\r\n\r\n501 Not Implemented";
    const auto answer = status == http::status::not_implemented ? notImplemented : badRequest;
    boost::system::error_code ignored;
    const auto sent = net::write(socket, net::buffer(answer.data(), answer.size()), ignored);
    const auto headBytes = answer.find("\r\n\r\n") + 4;
    return sent > headBytes ? sent - headBytes : 0;
}

// Why a head is not served, or ok. Two "Host" fields leave the target ambiguous. A "Transfer-Encoding"
// whose last coding is not chunked leaves the end of the body unknown: read as a request without a body,
// it would empty a saved file. Any coding besides chunked would be stored still coded: none is
// implemented.
http::status refusalOfHead(const Parser& parser)
{
    const auto& header = parser.get();
    if (header.count(http::field::host) > 1)
        return http::status::bad_request;
    const auto codingFields = header.equal_range(http::field::transfer_encoding);
    if (codingFields.first == codingFields.second)
        return http::status::ok;
    if (!parser.chunked())
        return http::status::bad_request;
    std::size_t codings = 0;
    for (auto field = codingFields.first; field != codingFields.second; ++field)
        for (const auto& coding : http::token_list(field->value()))
            codings += coding.empty() ? 0 : 1;
    return codings == 1 ? http::status::ok : http::status::not_implemented;
}

// Serves one request; returns whether the connection may carry another.
bool serveRequest(WatchedSocket& socket, beast::flat_buffer& buffer, const std::string& remoteHost,
                  const Handler& handler, ConnectionTracker& tracker)
{
    Parser parser;
    // Model files of any size pass through. (Boost 1.74 mishandles boost::none here: use the maximum.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());

    boost::system::error_code failure;
    http::read_header(socket, buffer, parser, failure);
    if (failure)
    {
        if (!isClosedByPeer(failure))
            sendRefusal(socket, http::status::bad_request);
        return false;
    }
    if (const auto refusal = refusalOfHead(parser); refusal != http::status::ok)
    {
        sendRefusal(socket, refusal);
        return false;
    }
    // Only now does the connection count as busy: until its head is whole, a stop closes it at once.
    if (!tracker.beginRequest())
        return false;

    Request request;
    request.header = parser.get().base();
    request.remoteHost = remoteHost;
    auto target = parseRequestTarget(std::string(request.header.target()));
    if (!target)
    {
        sendRefusal(socket, http::status::bad_request);
        return false;
    }
    request.path = std::move(target->path);
    request.rawQuery = std::move(target->rawQuery);
    request.userName = std::move(target->userName);

    SocketRequestBody body(socket, buffer, parser);
    request.body = &body;
    auto response = handler(request);
    if (body.isMalformed())
    {
        // Whatever the handler made of it, the request was broken: say so and stop reading it. The log
        // shows the refusal, not the handler's answer, and has its line before the client has the end.
        const CorkedSocket cork(socket.descriptor());
        const auto bodyBytesSent = sendRefusal(socket, http::status::bad_request);
        if (response.delivery)
            response.delivery->delivered(http::status::bad_request, bodyBytesSent);
        return false;
    }

    // A body the handler left unread would be taken for the next request: close instead.
    const bool keepAlive = parser.get().keep_alive() && parser.is_done() && !tracker.isStopping();
    return sendResponse(socket, request, response, keepAlive) && keepAlive;
}

std::string remoteHostOf(const tcp::socket& socket)
{
    boost::system::error_code failure;
    const auto endpoint = socket.remote_endpoint(failure);
    return failure ? std::string() : endpoint.address().to_string();
}
} // namespace

void serveConnection(tcp::socket& socket, const Handler& handler, ConnectionTracker& tracker)
{
    // Bounded, so no framing can grow it without limit; Beast reads at most its free capacity per call.
    beast::flat_buffer buffer(framingLimitBytes);
    buffer.reserve(framingLimitBytes);
    const auto remoteHost = remoteHostOf(socket);
    WatchedSocket watched(socket, tracker);
    for (;;)
    {
        const bool keepAlive = serveRequest(watched, buffer, remoteHost, handler, tracker);
        if (!tracker.endRequest() || !keepAlive)
            return;
    }
}
} // namespace varelon::server
