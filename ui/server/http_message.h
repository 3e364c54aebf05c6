#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varelon::server
{
namespace http = boost::beast::http;

/** The body of a request, read as it arrives so that uploads of any size never sit in memory. */
class RequestBody
{
public:
    virtual ~RequestBody() = default;

    /** Reads up to `size` bytes into `destination`; 0 means the body has ended, or, with `error` set,
        that it failed ("unexpected EOF" when the client stopped early).
        Connection thread; blocks until bytes arrive.
    */
    virtual std::size_t read(char* destination, std::size_t size, std::string& error) = 0;
};

/** A request as the handlers see it: the header, the decoded target and the streaming body. */
struct Request
{
    http::request_header<> header;
    std::string path;       ///< percent-decoded path of the target
    std::string rawQuery;   ///< the target's query, still encoded, without "?"
    std::string userName;   ///< the user of an absolute-form target; usually empty
    std::string remoteHost; ///< host part of the client's address
    std::chrono::system_clock::time_point arrival = std::chrono::system_clock::now();
    RequestBody* body = nullptr; ///< never null while a handler runs; owned by the connection
};

/** An open file that a response body sends pieces of; closed when the last response lets go. */
class OpenFile
{
public:
    /** Takes ownership of the open descriptor. Any thread. */
    explicit OpenFile(int descriptor) : descriptor(descriptor) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    const int descriptor;
};

/** A response body: a sequence of text pieces and ranges of one open file, sent in order. */
class ResponseBody
{
public:
    struct Piece
    {
        std::string text;             ///< sent when `fileLength` is 0
        std::uint64_t fileOffset = 0; ///< first byte of the file range
        std::uint64_t fileLength = 0; ///< bytes of the file range
    };

    /** Caller's thread; allocates. */
    void appendText(std::string text);

    /** Caller's thread; keeps the file open as long as this body. */
    void appendFileRange(std::shared_ptr<OpenFile> file, std::uint64_t offset, std::uint64_t length);

    /** The total length in bytes. Any thread. */
    std::uint64_t size() const { return totalSize; }

    /** The pieces in sending order. Any thread. */
    const std::vector<Piece>& pieces() const { return parts; }

    /** The file the ranges are read from; empty when the body is text only. Any thread. */
    const std::shared_ptr<OpenFile>& file() const { return openFile; }

private:
    std::vector<Piece> parts;
    std::shared_ptr<OpenFile> openFile;
    std::uint64_t totalSize = 0;
};

/** Told what status and how much of a body went out, so what is logged is what the client was sent. */
class DeliveryListener
{
public:
    virtual ~DeliveryListener() = default;

    /** The connection has sent its answer to the request, or given up on it: `status` is the one it
        sent (the answer's own, or the refusal that replaced it when the request body turned out
        malformed) and `bodyBytes` of that answer's body were taken by the socket. Called at most once.
        Connection thread; may block on a log stream.
    */
    virtual void delivered(http::status status, std::uint64_t bodyBytes) = 0;
};

/** A response before it is sent: status, header fields and the body. */
struct Response
{
    http::status status = http::status::ok;
    http::fields headers;
    ResponseBody body;
    std::shared_ptr<DeliveryListener> delivery; ///< told by the connection that sends it; may be empty
};

using Handler = std::function<Response(Request&)>;

/** The plain-text answer every handler gives for a failure: the status, "Content-Type" text/plain with
    "X-Content-Type-Options" nosniff, and the text followed by a line feed. Any thread; allocates.
*/
Response errorResponse(http::status status, const std::string& text);

/** A 200 answer whose body is `text`; a non-empty body is labelled "text/plain; charset=utf-8".
    Any thread; allocates.
*/
Response textResponse(const std::string& text);

/** A bodiless 301 whose "Location" is `location` (already encoded by the caller). Any thread. */
Response redirectResponse(const std::string& location);
} // namespace varelon::server
