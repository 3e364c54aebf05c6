/*
 * Implements the shared test helpers: scoped resources (a temporary folder removed with its
 * contents, an environment variable restored on destruction), an in-memory request body and
 * request for handler tests without a socket, Linux /proc probes for threads, child processes and
 * open descriptors, a polling wait, and a blocking HTTP client. HttpConnection keeps one
 * io_context, socket and flat_buffer together in its Impl. Bytes that arrive past one answer stay
 * in that buffer for the next receive, and hearsBackWithin counts them as already heard.
 */
#include "server_fixture.h"

#include "server/url_codec.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace varelon::server::test
{
namespace net = boost::asio;
using tcp = net::ip::tcp;

TemporaryFolder::TemporaryFolder()
{
    // mkdtemp replaces the trailing XXXXXX inside the writable buffer and creates the folder with
    // owner-only permissions, so pattern.data() must point into a mutable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "varelon-server-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
}

TemporaryFolder::~TemporaryFolder()
{
    // Only the error_code overloads are used, so the destructor never throws; a folder that cannot
    // be restored or removed is left behind silently.
    std::error_code ignored;
    // Tests take permissions away; give them back so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(folder, ignored);
}

ScopedEnvironment::ScopedEnvironment(std::string variable, std::optional<std::string> value)
    : name(std::move(variable))
{
    // The old value is copied now, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name.c_str()))
        previous = old;
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

ScopedEnvironment::~ScopedEnvironment()
{
    // A variable that did not exist before is unset again rather than left empty.
    if (previous)
        ::setenv(name.c_str(), previous->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

StringBody::StringBody(std::string content, std::string failureAtEnd)
    : text(std::move(content)), failure(std::move(failureAtEnd))
{
}

std::size_t StringBody::read(char* destination, std::size_t size, std::string& error)
{
    // Small pieces, so handlers see a body arrive in several reads.
    const auto count = std::min({size, text.size() - position, std::size_t{7}});
    // Every read at the end reports the failure string, which is empty when the body was built
    // without one.
    if (count == 0)
    {
        error = failure;
        return 0;
    }
    std::copy_n(text.data() + position, count, destination);
    position += count;
    return count;
}

TestRequest::TestRequest(http::verb method, const std::string& target,
                         std::map<std::string, std::string> fields, std::string bodyText,
                         std::string bodyFailure)
    : body(std::move(bodyText), std::move(bodyFailure))
{
    request.header.method(method);
    request.header.target(target);
    request.header.version(11);
    // Host is set before the caller's fields, so a "host" entry in fields replaces this default.
    request.header.set(http::field::host, "127.0.0.1:3000");
    for (const auto& [name, value] : fields)
        request.header.set(name, value);
    auto parsed = parseRequestTarget(target);
    // When the target does not parse, path and rawQuery keep their defaults, which lets tests pass
    // malformed targets.
    if (parsed)
    {
        request.path = parsed->path;
        request.rawQuery = parsed->rawQuery;
    }
    request.remoteHost = "127.0.0.1";
    // The request points at this object's own body member, so the pointer refers to this instance
    // only.
    request.body = &body;
}

std::string bodyText(const Response& response)
{
    std::string text;
    for (const auto& piece : response.body.pieces())
    {
        // A piece with no file length is literal text; any other piece names a range of the
        // response's file.
        if (piece.fileLength == 0)
        {
            text += piece.text;
            continue;
        }
        std::string bytes(piece.fileLength, '\0');
        // pread reads at the given offset without moving the descriptor's file position, so the
        // response stays usable afterwards.
        const auto count = ::pread(response.body.file()->descriptor, bytes.data(), bytes.size(),
                                   static_cast<off_t>(piece.fileOffset));
        // A short read keeps only the bytes that came, and a failed read (-1) adds nothing.
        text += bytes.substr(0, count < 0 ? 0 : static_cast<std::size_t>(count));
    }
    return text;
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void makeFolder(const std::string& path)
{
    std::filesystem::create_directories(path);
}

std::size_t threadCount()
{
    // /proc/self/task holds one entry per thread of this process.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

std::vector<pid_t> childProcesses()
{
    std::vector<pid_t> children;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored))
    {
        const auto name = entry.path().filename().string();
        // Only all-digit names in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (name) state ppid ...": the name may hold blanks and parentheses, so read after the last ")".
        const auto status = readFile(entry.path().string() + "/stat");
        // For "12 (a) b) S 34 ...", rfind finds ") S", %*c skips the state S and parent becomes
        // 34. A process gone before its stat is read yields an empty string and is skipped.
        const auto afterName = status.rfind(") ");
        int parent = 0;
        if (afterName != std::string::npos &&
            std::sscanf(status.c_str() + afterName + 2, "%*c %d", &parent) == 1 && parent == ::getpid())
            children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return children;
}

std::size_t openDescriptorCount()
{
    // The listing's own open descriptor is counted too, identically on every call, so counts taken
    // before and after remain comparable.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds cap)
{
    const auto deadline = std::chrono::steady_clock::now() + cap;
    // The condition is always checked at least once, and once more after each 10 ms sleep until
    // the deadline passes.
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct HttpConnection::Impl
{
    net::io_context context;
    tcp::socket socket{context};
    // The buffer outlives each receive so pipelined bytes beyond one answer are kept for the next.
    boost::beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(std::uint16_t port, const std::string& address)
    : impl(std::make_unique<Impl>())
{
    // The throwing overloads are used: an invalid address or a refused connection throws, which
    // the lifecycle tests rely on.
    impl->socket.connect({net::ip::make_address(address), port});
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::send(const std::string& bytes)
{
    net::write(impl->socket, net::buffer(bytes));
}

bool HttpConnection::trySend(const std::string& bytes)
{
    boost::system::error_code error;
    net::write(impl->socket, net::buffer(bytes), error);
    return !error;
}

bool HttpConnection::hearsBackWithin(int timeoutMilliseconds)
{
    pollfd entry{impl->socket.native_handle(), POLLIN, 0};
    // poll reports POLLIN both for data and for the peer closing, so either counts as hearing
    // back.
    return impl->buffer.size() > 0 || ::poll(&entry, 1, timeoutMilliseconds) > 0;
}

std::optional<HttpAnswer> HttpConnection::receive(bool isHead)
{
    http::response_parser<http::string_body> parser;
    // The parser's default body limit would cut the large downloads the tests read, so it is
    // lifted.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD carries Content-Length but no body; skip stops the parser from waiting for
    // one.
    parser.skip(isHead);
    boost::system::error_code error;
    http::read(impl->socket, impl->buffer, parser, error);
    if (error)
    {
        // A close by the server and any other read error both end here with nullopt.
        std::fprintf(stderr, "receive: %s\n", error.message().c_str());
        return std::nullopt;
    }
    HttpAnswer answer;
    answer.status = parser.get().result_int();
    for (const auto& field : parser.get())
    {
        std::string name(field.name_string());
        // Names are lower-cased so lookups ignore case; a repeated field keeps its last value.
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        answer.headers[name] = std::string(field.value());
    }
    answer.body = parser.get().body();
    return answer;
}

std::optional<HttpAnswer> HttpConnection::get(const std::string& target)
{
    send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return receive();
}

bool HttpConnection::closedByServer(int timeoutMilliseconds)
{
    pollfd entry{impl->socket.native_handle(), POLLIN, 0};
    // Nothing readable within the time-out means the connection still looks open.
    if (::poll(&entry, 1, timeoutMilliseconds) <= 0)
        return false;
    char byte = 0;
    // MSG_PEEK leaves any pending byte in place; 0 means an orderly close and a negative result an
    // error such as a reset, while pending data means the connection is still open.
    return ::recv(impl->socket.native_handle(), &byte, 1, MSG_PEEK) <= 0;
}
} // namespace varelon::server::test
