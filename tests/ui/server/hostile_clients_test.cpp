/*
 * Drives a running server over loopback sockets with malformed, oversized, slow or stalled
 * traffic, and checks that it refuses, closes or recovers. HostileClients starts the full server
 * through the ui entry points in a temporary config home. ClientTimeout and the file API test run
 * HttpService directly with a short client time-out. RawClient spends exactly one descriptor for
 * the tests that lower the descriptor limit. Checks cover statuses, server-side closes, thread
 * counts returning to their starting value, and saved files staying unchanged.
 */
#include "server_fixture.h"

#include "server/connection_limits.h"
#include "server/http_service.h"
#include "server/routes.h"
#include "server_lib/ui_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace varelon::server::test
{
namespace
{
// The upper bound on every wait for an answer or a close, so a server that never responds fails
// after 10 seconds instead of hanging.
constexpr int answerTimeoutMilliseconds = 10000;
const std::string pageRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

/** A client of one descriptor and nothing else, for tests that run short of descriptors. */
class RawClient
{
public:
    // The socket is made at construction, so its one descriptor is already held before a test uses
    // up the rest.
    RawClient() : descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~RawClient() { ::close(descriptor); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connect(std::uint16_t port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }

    bool send(const std::string& bytes)
    {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
        // The send counts as successful only if every byte went in one call.
        return ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    /** What arrives until `end` has arrived, the server closes or nothing comes for the time-out. */
    std::string receiveUntil(const std::string& end)
    {
        std::string received;
        pollfd entry{descriptor, POLLIN, 0};
        char piece[512];
        // Stops when `end` has been seen, when poll waits the whole time-out with nothing, or when
        // recv returns 0 (closed) or an error.
        while (received.find(end) == std::string::npos && ::poll(&entry, 1, answerTimeoutMilliseconds) > 0)
        {
            const auto count = ::recv(descriptor, piece, sizeof(piece), 0);
            if (count <= 0)
                break;
            received.append(piece, static_cast<std::size_t>(count));
        }
        return received;
    }

    bool closedByServer()
    {
        pollfd entry{descriptor, POLLIN, 0};
        char byte = 0;
        // True only if the socket becomes readable and a peek finds end-of-stream or an error.
        // Pending data means the connection is still open, and MSG_PEEK leaves that data in place.
        return ::poll(&entry, 1, answerTimeoutMilliseconds) > 0 &&
               ::recv(descriptor, &byte, 1, MSG_PEEK) <= 0;
    }

private:
    int descriptor;
};

/** A started server over folders of its own, as the processor starts it. */
class HostileClients : public ::testing::Test
{
protected:
    // XDG_CONFIG_HOME points into the temporary folder before loading, which places the models
    // folder as `models()` gives it. Stdout stays captured for the whole test and is released in
    // the destructor, while stderr is captured only around loading.
    HostileClients() : config("XDG_CONFIG_HOME", temp / "config")
    {
        makeFolder(temp / "public");
        writeFile(temp / "public/index.html", "<p>page</p>");
        ::testing::internal::CaptureStdout(); // the access log
        const auto folder = temp / "public";
        ::testing::internal::CaptureStderr();
        uiLoadServer({folder.data(), static_cast<std::int64_t>(folder.size())});
        ::testing::internal::GetCapturedStderr();
        port = static_cast<std::uint16_t>(uiStartServer());
    }

    ~HostileClients() override
    {
        // The server is stopped before the captured access log is released.
        uiStopServer();
        ::testing::internal::GetCapturedStdout();
    }

    std::string models() const { return temp / "config/Fenwa/Varelon/models"; }

    /** Whether the server refused the request as it stands: a 400 or a close, and the connection ends. */
    static bool refusesAndCloses(HttpConnection& connection)
    {
        // Silence for the whole time-out counts as not refusing. Otherwise the answer must be
        // missing or a 400, and the connection must then close.
        if (!connection.hearsBackWithin(answerTimeoutMilliseconds))
            return false;
        const auto answer = connection.receive();
        return (!answer || answer->status == 400u) && connection.closedByServer(answerTimeoutMilliseconds);
    }

    TemporaryFolder temp;
    ScopedEnvironment config;
    std::uint16_t port = 0;
};

TEST_F(HostileClients, ChunkFramingThatNeverEndsIsCutOffInsteadOfBuffered)
{
    const std::string head = "POST /api/fs/models/a.pt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n";
    const std::string endless(4 * 1024 * 1024, '0');
    // Each framing is at least 4 MiB with no end. The last one repeats the 8-byte "X-T: v\r\n"
    // until it reaches 4 MiB.
    const std::pair<const char*, std::string> framings[] = {
        {"chunk extension", "1;" + std::string(endless.size(), 'x')},
        {"zeros in a chunk size", endless},
        {"trailer", "1\r\na\r\n0\r\nX-Trailer: " + std::string(endless.size(), 'x')},
        {"many trailers", "0\r\n" +
                              []
                              {
                                  std::string fields;
                                  while (fields.size() < 4 * 1024 * 1024)
                                      fields += "X-T: v\r\n";
                                  return fields;
                              }()},
    };
    writeFile(models() + "/a.pt", "old");
    for (const auto& [what, framing] : framings)
    {
        HttpConnection connection(port);
        // The server stops reading long before the end; what it no longer takes is no failure.
        connection.trySend(head + framing);
        EXPECT_TRUE(refusesAndCloses(connection)) << what;
    }
    // No refused framing may touch the saved file.
    EXPECT_EQ(readFile(models() + "/a.pt"), "old");
}

TEST_F(HostileClients, ChunkedBodiesOfAnySizeStillStream)
{
    HttpConnection connection(port);
    std::string body;
    std::string message = "POST /api/fs/models/c.pt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
    // 256 chunks of 8 KiB (hex 2000), 2 MiB in all, each with a chunk extension, followed by a
    // trailer field.
    for (int i = 0; i < 256; ++i)
    {
        const std::string chunk(8 * 1024, static_cast<char>('a' + i % 26));
        body += chunk;
        message += "2000;part=" + std::to_string(i) + "\r\n" + chunk + "\r\n";
    }
    message += "0\r\nX-Checksum: none\r\n\r\n";
    connection.send(message);
    const auto answer = connection.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    // Compared through == so a failure does not print two 2 MiB strings.
    EXPECT_TRUE(readFile(models() + "/c.pt") == body);
    // The connection carries on.
    EXPECT_EQ(connection.get("/")->status, 200u);
}

TEST_F(HostileClients, ATransferCodingOtherThanOneChunkedIsRefusedAndTheFileKept)
{
    // Without chunked last the body's end is unknown (400); a coding before it is not implemented (501).
    const std::tuple<const char*, const char*, unsigned> codings[] = {
        {"gzip", "Transfer-Encoding: gzip\r\n", 400},
        {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", 400},
        {"with a length", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", 400},
        {"two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
        {"gzip before chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
        {"gzip before chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         501},
    };
    writeFile(models() + "/p.pt", "old");
    // Each refused coding must end the connection and leave "old" in place.
    for (const auto& [what, fields, status] : codings)
    {
        HttpConnection connection(port);
        connection.send(std::string("POST /api/fs/models/p.pt HTTP/1.1\r\nHost: 127.0.0.1\r\n") + fields +
                        "\r\n3\r\nnew\r\n0\r\n\r\n");
        const auto answer = connection.receive();
        ASSERT_TRUE(answer) << what;
        EXPECT_EQ(answer->status, status) << what;
        EXPECT_TRUE(connection.closedByServer(answerTimeoutMilliseconds)) << what;
        EXPECT_EQ(readFile(models() + "/p.pt"), "old") << what;
    }
    // The one coding the server implements still saves.
    HttpConnection connection(port);
    // "Chunked" with a capital letter is accepted, so the coding name is matched without regard to
    // case.
    connection.send("POST /api/fs/models/p.pt HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\n"
                    "\r\n3\r\nnew\r\n0\r\n\r\n");
    const auto answer = connection.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(readFile(models() + "/p.pt"), "new");
}

TEST_F(HostileClients, TwoHostFieldsAreABadRequest)
{
    HttpConnection connection(port);
    // The second Host value is never looked at, and the request is refused with 400 whatever the
    // values are.
    connection.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n");
    const auto answer = connection.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400u);
}

TEST_F(HostileClients, AStopClosesAConnectionWithHalfAHeadAtOnce)
{
    HttpConnection served(port);
    ASSERT_EQ(served.get("/")->status, 200u);
    served.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    HttpConnection fresh(port);
    fresh.send("GET /index");
    // Give the halves time to arrive, so the server has seen them before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // The stop must not wait for either unfinished head. Here it is expected to return 1.
    EXPECT_EQ(uiStopServer(), 1);
    EXPECT_TRUE(served.closedByServer(answerTimeoutMilliseconds));
    EXPECT_TRUE(fresh.closedByServer(answerTimeoutMilliseconds));
}

/** An HTTP service with a short client time-out. Its handler echoes the request body, and answers
    "/big" with more than the sockets between client and server can hold.
*/
class ClientTimeout : public ::testing::Test
{
protected:
    // 64 MiB is more than the socket buffers take, so the server blocks writing when the client
    // does not read.
    static constexpr std::size_t bigAnswerBytes = 64 * 1024 * 1024;

    // A 2-second client time-out. `listen(0)` picks a free port and returns "" on success.
    ClientTimeout() : service(std::make_shared<HttpService>(std::chrono::seconds(2)))
    {
        EXPECT_EQ(service->listen(0), "");
        service->serve(
            [](Request& request)
            {
                if (request.path == "/big")
                    return textResponse(std::string(bigAnswerBytes, 'x'));
                std::string body, error;
                char piece[256];
                // The body is read in 256-byte pieces until read returns 0, and `error` is not
                // checked.
                while (const auto count = request.body->read(piece, sizeof(piece), error))
                    body.append(piece, count);
                return textResponse(body);
            });
    }

    ~ClientTimeout() override { service->stop(std::chrono::seconds(5)); }

    std::shared_ptr<HttpService> service;
};

TEST_F(ClientTimeout, SilentAndSlowHeadsAreClosedButARequestThatProgressesIsNot)
{
    // One connection sends nothing, one sends half a head, and one goes idle after a full answer.
    // All three must be closed by the time-out.
    HttpConnection silent(service->port());
    HttpConnection halfHead(service->port());
    halfHead.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    HttpConnection idleAfterAnAnswer(service->port());
    ASSERT_TRUE(idleAfterAnAnswer.get("/"));
    HttpConnection slowBody(service->port());
    const std::string body = "abcdefghijkl";
    slowBody.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12\r\n\r\n");

    // The body as a whole takes longer than the time-out, but never pauses that long.
    for (const char byte : body)
    {
        slowBody.send(std::string(1, byte));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const auto answer = slowBody.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, body);

    EXPECT_TRUE(silent.closedByServer(answerTimeoutMilliseconds));
    EXPECT_TRUE(halfHead.closedByServer(answerTimeoutMilliseconds));
    EXPECT_TRUE(idleAfterAnAnswer.closedByServer(answerTimeoutMilliseconds));
}

TEST_F(ClientTimeout, ABodyThatStallsAndAnAnswerNobodyReadsAreClosedAndTheirThreadsEnd)
{
    const auto threadsBefore = threadCount();
    HttpConnection stalledBody(service->port());
    stalledBody.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nhalf");
    HttpConnection unread(service->port());
    unread.send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Each of the two connections holds one extra thread while it waits on the client.
    ASSERT_TRUE(eventually([&] { return threadCount() == threadsBefore + 2; }));

    EXPECT_TRUE(stalledBody.closedByServer(answerTimeoutMilliseconds));
    // Both threads end after the time-out, and the count returns to where it started.
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }));
    // The answer was cut off where the client stopped taking it.
    EXPECT_FALSE(unread.receive());
}

TEST(ClientTimeoutOfTheFileApi, AStalledSaveAndAnUnreadDownloadAreClosedAndTheSavedFileKept)
{
    TemporaryFolder temp;
    // The real handler chain runs on folders of the test's own, with a 1-second time-out.
    const Config config{temp / "models", temp / "presets"};
    for (const auto& folder : {config.ModelDir, config.PresetDir, temp / "public"})
        makeFolder(folder);
    writeFile(temp / "models/p.pt", "old");
    writeFile(temp / "models/big.pt", "");
    // big.pt is grown to 64 MiB without writing data, which is enough to fill the socket buffers.
    std::filesystem::resize_file(temp / "models/big.pt", 64 * 1024 * 1024);
    writeFile(temp / "models/small.pt", std::string(32 * 1024, 's'));
    const auto service = std::make_shared<HttpService>(std::chrono::seconds(1));
    ASSERT_EQ(service->listen(0), "");
    ::testing::internal::CaptureStdout(); // the access log
    service->serve(makeServerHandler(config, temp / "public", {service->port(), ""}));
    const auto threadsBefore = threadCount();

    HttpConnection saving(service->port());
    saving.send("POST /api/fs/models/p.pt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nhalf");
    HttpConnection downloading(service->port());
    downloading.send("GET /api/fs/models/big.pt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(downloading.hearsBackWithin(answerTimeoutMilliseconds));
    // Small answers that pile up unread, one request after another.
    HttpConnection pipelining(service->port());
    std::string requests;
    // 1000 pipelined requests for a 32 KiB file ask for about 32 MB of answers that are never
    // read.
    for (int i = 0; i < 1000; ++i)
        requests += "GET /api/fs/models/small.pt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    pipelining.send(requests);
    ASSERT_TRUE(pipelining.hearsBackWithin(answerTimeoutMilliseconds));

    EXPECT_TRUE(saving.closedByServer(answerTimeoutMilliseconds));
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }));
    EXPECT_FALSE(downloading.receive());
    // Drains whatever arrived until the connection ends, so the loop terminates.
    while (pipelining.receive())
    {
    }
    EXPECT_EQ(readFile(temp / "models/p.pt"), "old");
    // Only p.pt, big.pt and small.pt remain.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config.ModelDir),
                            std::filesystem::directory_iterator()),
              3); // no temporary file left

    EXPECT_TRUE(service->stop(std::chrono::seconds(5)));
    ::testing::internal::GetCapturedStdout();
}

/** Lowers the soft descriptor limit for a test and restores it afterwards. */
class DescriptorLimit
{
public:
    // Only the soft limit is lowered. The hard limit is kept, so restoring the original is
    // allowed. Return values are not checked.
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &original);
        rlimit lowered = original;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &original); }

private:
    rlimit original{};
};

TEST_F(HostileClients, PastTheCapNewConnectionsAreClosedAtOnceAndServedAgainBelowIt)
{
    // Room for both ends of every held connection below the lowered limit.
    const DescriptorLimit limit(std::max<rlim_t>(64, 2 * openDescriptorCount() + 16));
    const auto cap = connectionCap();
    std::vector<std::unique_ptr<RawClient>> held;
    // Each held client must get the page, which proves it is being served and counts toward the
    // cap.
    for (std::size_t i = 0; i < cap; ++i)
    {
        held.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(held.back()->connect(port) && held.back()->send(pageRequest)) << i;
        ASSERT_NE(held.back()->receiveUntil("<p>page</p>").find("<p>page</p>"), std::string::npos) << i;
    }

    RawClient tooMany;
    ASSERT_TRUE(tooMany.connect(port));
    EXPECT_TRUE(tooMany.closedByServer());

    // Dropping one connection frees a place. Retries run for up to 500 × 10 ms, which is 5 s.
    held.pop_back();
    bool servedAgain = false;
    for (int attempt = 0; attempt < 500 && !servedAgain; ++attempt)
    {
        // The freed place counts once the server has seen the close.
        RawClient next;
        servedAgain = next.connect(port) && next.send(pageRequest) &&
                      next.receiveUntil("<p>page</p>").find("<p>page</p>") != std::string::npos;
        if (!servedAgain)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(servedAgain);
}

TEST_F(HostileClients, OutOfDescriptorsTheAcceptLoopBacksOffAndRecovers)
{
    // Leaves only 32 free descriptors. The client socket is made next, before the filler takes all
    // that remain.
    const DescriptorLimit limit(openDescriptorCount() + 32);
    RawClient client;
    ::testing::internal::CaptureStderr();
    std::vector<int> filler;
    // dup(0) repeats until it fails, which leaves the process with no free descriptor.
    for (int descriptor = ::dup(0); descriptor >= 0; descriptor = ::dup(0))
        filler.push_back(descriptor);

    // The server cannot take the connection for now: it waits in the listener's queue.
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // Freeing the filler lets the next accept attempt succeed, and the queued request is answered.
    for (const int descriptor : filler)
        ::close(descriptor);
    const auto answer = client.receiveUntil("<p>page</p>");
    const auto errors = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    // Pauses of 5, 10, 20 ... ms: a handful of lines in that second, where retrying every 10 ms gave ~100.
    EXPECT_LE(std::count(errors.begin(), errors.end(), '\n'), 12) << errors;
    if (!errors.empty())
    {
        EXPECT_NE(errors.find("http: accept error: Too many open files; retrying in 5ms\n"),
                  std::string::npos)
            << errors;
    }
}

// Pauses double from 5 ms: 5, 10, 20 and so on up to 640, and then stay at the 1000 ms cap.
// `reset` starts the sequence again at 5.
TEST(AcceptBackoff, DoublesFromFiveMillisecondsToOneSecondAndStartsOverAfterASuccess)
{
    AcceptBackoff backoff;
    std::vector<long> pauses;
    for (int i = 0; i < 10; ++i)
        pauses.push_back(static_cast<long>(backoff.next().count()));
    EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
    backoff.reset();
    EXPECT_EQ(backoff.next().count(), 5);
}
} // namespace
} // namespace varelon::server::test
