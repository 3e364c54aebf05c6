/*
 * Starts the HTTP service on a free loopback port with the whole server handler, captures standard
 * output as its access log, and sends raw requests over fresh sockets. Each answer is parsed into
 * a status and a body size. The captured log must then hold exactly one line quoting that request
 * and ending in the same two numbers. Capture begins before `serve` and ends once in `accessLog`,
 * after every exchange. A head refused before routing still gets an answer but leaves no line.
 */
#include "server_fixture.h"

#include "server/http_service.h"
#include "server/routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varelon::server::test
{
namespace
{
// Limit for each wait in `poll`; a connection silent this long ends the read loop with whatever
// has arrived.
constexpr int answerTimeoutMilliseconds = 10000;

/** Sends `request` on a fresh connection, half-closes it when asked, and returns all that arrives until
    the server ends the connection.
*/
std::string exchange(std::uint16_t port, const std::string& request, bool halfClose)
{
    // A failed socket or connect is not reported here: the empty result becomes nullopt in
    // `parseAnswer`, which the test's ASSERT_TRUE catches.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
    {
        // The server may stop reading long before the end; what it no longer takes is no failure.
        ::send(descriptor, request.data(), request.size(), MSG_NOSIGNAL);
        // Half-closing tells the server no more bytes will come, so a body cut short (5 of 10
        // declared bytes) ends at once instead of waiting for the rest.
        if (halfClose)
            ::shutdown(descriptor, SHUT_WR);
        pollfd entry{descriptor, POLLIN, 0};
        char piece[4096];
        // Stops on timeout (poll returns 0), on a poll error, or when recv reports the end of the
        // stream.
        while (::poll(&entry, 1, answerTimeoutMilliseconds) > 0)
        {
            const auto count = ::recv(descriptor, piece, sizeof(piece), 0);
            // Zero means the server closed its side and negative is an error; either way the
            // answer is complete.
            if (count <= 0)
                break;
            received.append(piece, static_cast<std::size_t>(count));
        }
    }
    ::close(descriptor);
    return received;
}

/** The status and body size of one answer or one access-log line. */
struct StatusAndSize
{
    unsigned status = 0;
    std::uint64_t bodyBytes = 0;
};

// Returns nullopt unless the text starts with an "HTTP/1.1 " status line and holds the blank line
// ending the head. The status is the three digits at offset 9, and every byte after the four-byte
// separator counts as body: a 49-byte answer whose head and separator take 44 bytes gives 5.
std::optional<StatusAndSize> parseAnswer(const std::string& received)
{
    const auto headEnd = received.find("\r\n\r\n");
    if (received.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos)
        return std::nullopt;
    return StatusAndSize{static_cast<unsigned>(std::stoul(received.substr(9, 3))),
                         received.size() - headEnd - 4};
}

/** The file API and a page, served on loopback with the access log captured. */
class LoggedStatus : public ::testing::Test
{
protected:
    // Order matters: the folders and page exist first, listen(0) picks a free port and must return
    // an empty string, and capture starts before serve so the first request's line is caught.
    LoggedStatus() : service(std::make_shared<HttpService>())
    {
        const Config config{temp / "models", temp / "presets"};
        for (const auto& folder : {config.ModelDir, config.PresetDir, temp / "public"})
            makeFolder(folder);
        writeFile(temp / "public/index.html", "<p>page</p>");
        EXPECT_EQ(service->listen(0), "");
        ::testing::internal::CaptureStdout();
        service->serve(makeServerHandler(config, temp / "public", {service->port(), ""}));
    }

    // Stops the service first so no more lines are written. If the test never read the log, the
    // capture is ended here, since gtest allows only one stdout capture at a time.
    ~LoggedStatus() override
    {
        service->stop(std::chrono::seconds(5));
        if (!captured)
            ::testing::internal::GetCapturedStdout();
    }

    /** The access log so far; ends the capture. */
    std::string accessLog()
    {
        captured = true;
        return ::testing::internal::GetCapturedStdout();
    }

    TemporaryFolder temp;
    std::shared_ptr<HttpService> service;
    // Set by `accessLog` so the destructor does not end the capture a second time.
    bool captured = false;
};

TEST_F(LoggedStatus, EachLineHasTheStatusAndBodySizeTheClientReceived)
{
    // Connection: close makes the server end the connection after answering, which is what
    // `exchange` reads until.
    const auto chunkedPost = [](const std::string& name, const std::string& framing)
    {
        return "POST /api/fs/presets/" + name +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n" +
               "Connection: close\r\n\r\n" + framing;
    };
    // 70 × 1024 = 71680 bytes, used to push a chunk extension or a trailer past the framing limit;
    // each such case must be refused with 400.
    const std::string longText(70 * 1024, 'x');
    struct Case
    {
        const char* what;
        std::string request;
        bool halfClose;
        unsigned status;
        const char* loggedAs; ///< the request as its log line quotes it; null when none is written
    };
    // A bad chunk size, oversized framing, and a half-closed Content-Length body are all logged
    // with their error status. A GET of the page with broken chunking still gets 200 because its
    // body is never read. The duplicate Host head is refused before routing, so it has no expected
    // line.
    const Case cases[] = {
        {"broken chunk size", chunkedPost("broken.json", "5\r\nhello\r\nZZ\r\n"), false, 400,
         "POST /api/fs/presets/broken.json HTTP/1.1"},
        {"chunk extension over the framing limit",
         chunkedPost("extension.json", "5;" + longText + "\r\nhello\r\n0\r\n\r\n"), false, 400,
         "POST /api/fs/presets/extension.json HTTP/1.1"},
        {"trailer over the framing limit",
         chunkedPost("trailer.json", "5\r\nhello\r\n0\r\nX-T: " + longText + "\r\n\r\n"), false, 400,
         "POST /api/fs/presets/trailer.json HTTP/1.1"},
        {"client stops sending mid-body",
         "POST /api/fs/presets/cut.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nhello", true,
         500, "POST /api/fs/presets/cut.json HTTP/1.1"},
        {"whole upload", chunkedPost("whole.json", "5\r\nhello\r\n0\r\n\r\n"), false, 200,
         "POST /api/fs/presets/whole.json HTTP/1.1"},
        {"broken body the handler never reads",
         "GET /?unread HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n", false, 200,
         "GET /?unread HTTP/1.1"},
        {"head refused before it is routed",
         "POST /api/fs/presets/twice.json HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.2\r\n"
         "Content-Length: 0\r\n\r\n",
         false, 400, nullptr},
    };

    // Requests go one after another, each waiting for its connection to end, and all before the
    // log is read, because reading it ends the capture.
    std::vector<std::optional<StatusAndSize>> answers;
    for (const auto& entry : cases)
        answers.push_back(parseAnswer(exchange(service->port(), entry.request, entry.halfClose)));
    const auto log = accessLog();

    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        const auto& entry = cases[i];
        const auto& answer = answers[i];
        ASSERT_TRUE(answer) << entry.what;
        EXPECT_EQ(answer->status, entry.status) << entry.what;
        if (entry.loggedAs == nullptr)
            continue;

        // A log line quotes the request and then gives the status and body size, so the
        // whole-upload case must end in `"POST /api/fs/presets/whole.json HTTP/1.1" 200 5` when
        // its answer had 200 and a 5-byte body.
        const auto quoted = "\"" + std::string(entry.loggedAs) + "\" ";
        const auto start = log.find(quoted);
        ASSERT_NE(start, std::string::npos) << entry.what << "\n" << log;
        // A second match would mean one request produced two lines.
        EXPECT_EQ(log.find(quoted, start + 1), std::string::npos) << entry.what << "\n" << log;
        const auto end = log.find('\n', start);
        // If the last line had no newline, end would be npos and substr would take the rest of the
        // log.
        const auto statusAndSize = log.substr(start + quoted.size(), end - start - quoted.size());
        EXPECT_EQ(statusAndSize, std::to_string(answer->status) + " " + std::to_string(answer->bodyBytes))
            << entry.what;
    }
    // One line for each routed request, none for the refused head.
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), std::size(cases) - 1)
        << log;
}
} // namespace
} // namespace varelon::server::test
