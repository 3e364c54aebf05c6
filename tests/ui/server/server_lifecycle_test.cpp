/*
 * Drives the exported server lifecycle of load, start, start on a port and stop end to end over
 * real sockets. Each test gets its own temporary folder, XDG_CONFIG_HOME pointing inside it, and a
 * public folder holding index.html. Standard output is captured for the whole test so the access
 * log can be read or dropped, and standard error is captured around every load. The tests cover
 * the created folders and configuration line, port choice, loopback-only listening, keep-alive,
 * streamed uploads and downloads, clients that vanish, and a stop that times out yet leaves no
 * threads, files or descriptors behind. The fixture's destructor stops the server, so a failed
 * assertion never leaves one running.
 */
#include "server_fixture.h"

#include "server_lib/ui_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <ifaddrs.h>
#include <net/if.h>
#include <thread>

namespace varelon::server::test
{
namespace
{
using Clock = std::chrono::steady_clock;

// Returns the text of the first IPv4 interface address not flagged as loopback; entries without an
// address are skipped, and nullopt means getifaddrs failed or no such interface exists.
std::optional<std::string> firstNonLoopbackAddress()
{
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    // The loop ends as soon as an address is found, and the list is always freed afterwards.
    for (auto* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
        found = text;
    }
    ::freeifaddrs(interfaces);
    return found;
}

/** A settings folder and a public folder of their own for every test. */
class ServerLifecycle : public ::testing::Test
{
protected:
    // config is declared after temp, so temp already exists when its path is used here.
    ServerLifecycle() : config("XDG_CONFIG_HOME", temp / "config")
    {
        makeFolder(temp / "public");
        writeFile(temp / "public/index.html", "<p>page</p>");
        // The access log goes to standard output; each test reads it or drops it.
        ::testing::internal::CaptureStdout();
    }

    ~ServerLifecycle() override
    {
        // The server is stopped before the members go, and capture must be ended here because
        // gtest allows only one capture at a time.
        uiStopServer();
        ::testing::internal::GetCapturedStdout();
    }

    /** The access log written since the test began or since the last call. */
    static std::string takeAccessLog()
    {
        // Capture restarts at once so later log lines are still collected.
        auto log = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        return log;
    }

    std::int64_t load()
    {
        const auto folder = temp / "public";
        ::testing::internal::CaptureStderr();
        // The path goes over as pointer and length; loadLog keeps what the load wrote to standard
        // error.
        const auto result = uiLoadServer({folder.data(), static_cast<std::int64_t>(folder.size())});
        loadLog = ::testing::internal::GetCapturedStderr();
        return result;
    }

    static bool accepts(std::int64_t port)
    {
        try
        {
            // Constructing the connection throws when nothing listens; the connection closes again
            // when it leaves scope.
            HttpConnection connection(static_cast<std::uint16_t>(port));
            return true;
        }
        catch (const std::exception&)
        {
            return false;
        }
    }

    TemporaryFolder temp;
    // Members are destroyed in reverse order, so the variable is restored before the folder is
    // removed.
    ScopedEnvironment config;
    std::string loadLog;
};

TEST_F(ServerLifecycle, LoadPreparesBothFoldersAndWritesTheConfigurationLine)
{
    ASSERT_EQ(load(), 1);
    const auto base = temp / "config/Fenwa/Varelon";
    EXPECT_TRUE(std::filesystem::is_directory(base + "/models"));
    EXPECT_TRUE(std::filesystem::is_directory(base + "/presets"));
    // The first 20 characters are left out of the comparison; only the text after them is checked.
    EXPECT_EQ(loadLog.substr(20), "&{ModelDir:" + base + "/models PresetDir:" + base + "/presets}\n");

    writeFile(base + "/models/kept.pt", "x");
    // A second load keeps files already in the folders.
    ASSERT_EQ(load(), 1);
    EXPECT_EQ(readFile(base + "/models/kept.pt"), "x");
    EXPECT_EQ(loadLog.substr(20), "&{ModelDir:" + base + "/models PresetDir:" + base + "/presets}\n");
}

TEST_F(ServerLifecycle, HomeIsTheFallbackAndNoFolderAtAllFails)
{
    ScopedEnvironment noConfig("XDG_CONFIG_HOME", std::nullopt);
    {
        // With no XDG_CONFIG_HOME, the folders are placed under HOME/.config.
        ScopedEnvironment home("HOME", temp / "home");
        ASSERT_EQ(load(), 1);
        EXPECT_TRUE(std::filesystem::is_directory(temp / "home/.config/Fenwa/Varelon/presets"));
    }
    {
        // A relative XDG_CONFIG_HOME is invalid: the folder must not follow the working folder.
        ScopedEnvironment relative("XDG_CONFIG_HOME", "relative/config");
        ScopedEnvironment home("HOME", temp / "home2");
        ASSERT_EQ(load(), 1);
        EXPECT_TRUE(std::filesystem::is_directory(temp / "home2/.config/Fenwa/Varelon/models"));
        // "relative" is checked against the current working folder, where a relative path would
        // have landed.
        EXPECT_FALSE(std::filesystem::exists("relative"));
    }
    // With neither variable set, the load fails and writes nothing.
    ScopedEnvironment noHome("HOME", std::nullopt);
    EXPECT_EQ(load(), -1);
    EXPECT_EQ(loadLog, "");
    EXPECT_EQ(uiStartServer(), -1); // nothing to serve without the folders
    EXPECT_EQ(uiStopServer(), 1);
}

TEST_F(ServerLifecycle, AnUnreadableFolderPathFailsTheLoad)
{
    makeFolder(temp / "config");
    // A plain file where a folder must be created blocks the load.
    writeFile(temp / "config/Fenwa", "a file where a folder belongs");
    EXPECT_EQ(load(), -1);
    EXPECT_EQ(loadLog, "");
}

TEST_F(ServerLifecycle, LoadStartStopCyclesInOneProcess)
{
    for (int cycle = 0; cycle < 3; ++cycle)
    {
        ASSERT_EQ(load(), 1);
        const auto port = uiStartServer();
        ASSERT_GT(port, 0);
        ASSERT_LE(port, 65535);
        {
            HttpConnection connection(static_cast<std::uint16_t>(port));
            const auto answer = connection.get("/?id=1&v=1.1.1");
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 200u);
            EXPECT_EQ(answer->body, "<p>page</p>");
        }
        EXPECT_EQ(uiStopServer(), 1);
        // After the stop, connecting to the port fails, so the listener is really closed.
        EXPECT_FALSE(accepts(port));
    }
}

TEST_F(ServerLifecycle, TheServerListensOnBothLoopbackAddresses)
{
    ASSERT_EQ(load(), 1);
    const auto port = uiStartServer();
    ASSERT_GT(port, 0);
    // "::1" is the IPv6 loopback address.
    const auto answer = HttpConnection(static_cast<std::uint16_t>(port), "::1").get("/");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);

    // The file API writes files and starts programs: no other interface may reach it.
    if (const auto address = firstNonLoopbackAddress())
        EXPECT_THROW(HttpConnection(static_cast<std::uint16_t>(port), *address), std::exception) << *address;
}

TEST_F(ServerLifecycle, TwoLoadsGiveTwoServersAndOnlyTheSecondStops)
{
    ASSERT_EQ(load(), 1);
    const auto first = uiStartServer();
    ASSERT_EQ(load(), 1);
    const auto second = uiStartServer();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_NE(first, second);

    // Only the latest server stops; the first one keeps accepting connections.
    EXPECT_EQ(uiStopServer(), 1);
    EXPECT_FALSE(accepts(second));
    EXPECT_TRUE(accepts(first));
}

TEST_F(ServerLifecycle, PortsAreFreeOrAsAskedAndABusyPortFails)
{
    ASSERT_EQ(load(), 1);
    // 0 and -1 both mean any free port.
    for (const std::int64_t anyPort : {std::int64_t{0}, std::int64_t{-1}})
    {
        const auto port = uiStartServerOnPort(anyPort);
        EXPECT_GT(port, 0);
        EXPECT_EQ(uiStopServer(), 1);
    }
    for (const std::int64_t invalid : {std::int64_t{-2}, std::int64_t{65536}})
        EXPECT_EQ(uiStartServerOnPort(invalid), -1);

    boost::asio::io_context context;
    // The acceptor holds a loopback port for the whole test, so starting on it must fail.
    boost::asio::ip::tcp::acceptor busy(context, {boost::asio::ip::address_v4::loopback(), 0});
    EXPECT_EQ(uiStartServerOnPort(busy.local_endpoint().port()), -1);
    EXPECT_EQ(uiStopServer(), 1); // after a failed start there is nothing to stop
}

TEST_F(ServerLifecycle, StopBeforeStartAndTwiceSucceeds)
{
    ASSERT_EQ(load(), 1);
    EXPECT_EQ(uiStopServer(), 1);
    ASSERT_GT(uiStartServer(), 0);
    EXPECT_EQ(uiStopServer(), 1);
    EXPECT_EQ(uiStopServer(), 1);
}

TEST_F(ServerLifecycle, KeepAliveServesSeveralRequestsAndAStopClosesAnIdleConnectionAtOnce)
{
    ASSERT_EQ(load(), 1);
    const auto port = uiStartServer();
    HttpConnection connection(static_cast<std::uint16_t>(port));
    // Drops log lines written before the requests being counted.
    takeAccessLog();
    for (int i = 0; i < 3; ++i)
    {
        const auto answer = connection.get("/api/fs/models?ext=.pt");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "[]\n");
    }
    const auto log = takeAccessLog();
    // One access log line per request, all on the same connection.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);

    const auto start = Clock::now();
    EXPECT_EQ(uiStopServer(), 1);
    // An idle keep-alive connection must not hold the stop up.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(connection.closedByServer(10000));
}

TEST_F(ServerLifecycle, AClientCloseRequestEndsTheConnection)
{
    ASSERT_EQ(load(), 1);
    HttpConnection connection(static_cast<std::uint16_t>(uiStartServer()));
    connection.send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const auto answer = connection.receive();
    ASSERT_TRUE(answer);
    // The server echoes the close in its answer and then closes its side.
    EXPECT_EQ(answer->headers.at("connection"), "close");
    EXPECT_TRUE(connection.closedByServer(10000));
}

TEST_F(ServerLifecycle, UploadsAndDownloadsStreamThroughTheSocket)
{
    ASSERT_EQ(load(), 1);
    HttpConnection connection(static_cast<std::uint16_t>(uiStartServer()));
    // 3 * 1024 * 1024 + 17 = 3145745 bytes, so the size is no multiple of any buffer size.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 1000);

    // The client waits for "100 Continue" before it sends the body.
    connection.send("POST /api/fs/models/big.pt HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                    "Content-Length: " +
                    std::to_string(content.size()) + "\r\n\r\n");
    // receive parses the 100 Continue as an answer of its own, before the final one.
    const auto interim = connection.receive();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    connection.send(content);
    const auto saved = connection.receive();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200u);

    const auto whole = connection.get("/api/fs/models/big.pt");
    connection.send(
        "GET /api/fs/models/big.pt HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1000-1999\r\n\r\n");
    const auto part = connection.receive();
    connection.send("HEAD /api/fs/models/big.pt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // true tells the parser not to expect the body that Content-Length announces.
    const auto head = connection.receive(true);

    ASSERT_TRUE(whole && part && head);
    EXPECT_TRUE(whole->body == content);
    EXPECT_EQ(part->status, 206u);
    EXPECT_TRUE(part->body == content.substr(1000, 1000));
    EXPECT_EQ(head->headers.at("content-length"), std::to_string(content.size()));
    EXPECT_EQ(head->body, "");
}

TEST_F(ServerLifecycle, AClientThatLeavesMidDownloadHarmsNothing)
{
    ASSERT_EQ(load(), 1);
    const auto port = static_cast<std::uint16_t>(uiStartServer());
    const auto big = temp / "config/Fenwa/Varelon/models/big.pt";
    writeFile(big, "");
    // resize_file makes a 64 MiB file, larger than the socket buffers can hold, so the server is
    // still sending.
    std::filesystem::resize_file(big, 64 * 1024 * 1024);
    for (int i = 0; i < 3; ++i)
    {
        // Read a little, then reset the connection while the server is still sending.
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket socket(context);
        socket.connect({boost::asio::ip::address_v4::loopback(), port});
        const std::string request = "GET /api/fs/models/big.pt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        boost::asio::write(socket, boost::asio::buffer(request));
        char some[4096];
        socket.read_some(boost::asio::buffer(some));
        // A linger time of zero makes close send a reset instead of an orderly close.
        socket.set_option(boost::asio::socket_base::linger(true, 0));
        socket.close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // After three reset downloads, the server still answers a new connection.
    const auto answer = HttpConnection(port).get("/");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
}

TEST_F(ServerLifecycle, AStopGivesUpAfterFiveSecondsThenClosesWhatRemainsAndLeavesNothingBehind)
{
    ASSERT_EQ(load(), 1);
    const auto models = temp / "config/Fenwa/Varelon/models";
    writeFile(models + "/p.pt", "old");
    writeFile(models + "/big.pt", "");
    // The large file keeps the download busy until the stop.
    std::filesystem::resize_file(models + "/big.pt", 64 * 1024 * 1024);
    const auto entriesIn = [](const std::string& folder) {
        return std::distance(std::filesystem::directory_iterator(folder),
                             std::filesystem::directory_iterator());
    };
    // Taken before the start so that any server thread or descriptor left over shows in the
    // counts.
    const auto threadsBefore = threadCount();
    const auto descriptorsBefore = openDescriptorCount();

    const auto port = static_cast<std::uint16_t>(uiStartServer());
    auto saving = std::make_unique<HttpConnection>(port);
    // Only 4 of the announced 100 bytes are sent, so the save waits for the rest.
    saving->send("POST /api/fs/models/p.pt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nhalf");
    auto downloading = std::make_unique<HttpConnection>(port);
    downloading->send("GET /api/fs/models/big.pt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Both requests are being served: the save has its temporary file, the download has begun to arrive.
    ASSERT_TRUE(eventually([&] { return entriesIn(models) == 3; }));
    ASSERT_TRUE(downloading->hearsBackWithin(10000));

    const auto start = Clock::now();
    // -1 reports that the stop gave up waiting for the connections.
    EXPECT_EQ(uiStopServer(), -1);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LT(waited, std::chrono::seconds(30));

    // Both connections were closed and nothing of the server is left.
    EXPECT_TRUE(saving->closedByServer(10000));
    EXPECT_EQ(threadCount(), threadsBefore);
    // The unfinished save left p.pt as it was and removed its temporary file, back to 2 entries.
    EXPECT_EQ(readFile(models + "/p.pt"), "old");
    EXPECT_EQ(entriesIn(models), 2);
    saving.reset();
    downloading.reset();
    // The client sockets are closed first, since they count as descriptors of this process too.
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}
} // namespace
} // namespace varelon::server::test
