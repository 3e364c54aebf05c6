#include "server_fixture.h"

#include "server/http_service.h"
#include "server/routes.h"

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace varelon::server::test
{
namespace
{
using namespace std::chrono_literals;

constexpr auto clientTimeout = 1s;

/** A download client of one socket with a small receive buffer, so that what it reads shows at once. */
class Downloader
{
public:
    explicit Downloader(std::uint16_t port) : descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const int bufferBytes = 16 * 1024;
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    ~Downloader() { ::close(descriptor); }
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    void get(const std::string& target)
    {
        const auto request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(::send(descriptor, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }

    /** Reads at most `bytes`; false once the server has closed the connection. */
    bool read(std::size_t bytes)
    {
        std::string piece(bytes, '\0');
        const auto count = ::recv(descriptor, piece.data(), piece.size(), 0);
        if (count <= 0)
            return false;
        received += static_cast<std::uint64_t>(count);
        if (headBytes == 0)
        {
            head += piece.substr(0, static_cast<std::size_t>(count));
            if (const auto end = head.find("\r\n\r\n"); end != std::string::npos)
                headBytes = end + 4;
        }
        return true;
    }

    /** Reads until the server closes the connection or the body of `size` bytes is whole. */
    void readRest(std::uint64_t size)
    {
        while ((headBytes == 0 || bodyBytes() < size) && read(256 * 1024))
        {
        }
    }

    std::uint64_t bodyBytes() const { return headBytes == 0 ? 0 : received - headBytes; }

private:
    int descriptor;
    std::string head;
    std::uint64_t headBytes = 0;
    std::uint64_t received = 0;
};

/** The file API over a folder with a large model, served with a short client time-out; the access log
    is captured.
*/
class SlowDownloads : public ::testing::Test
{
protected:
    static constexpr std::uint64_t fileBytes = 8 * 1024 * 1024;

    SlowDownloads() : service(std::make_shared<HttpService>(clientTimeout))
    {
        const Config config{temp / "models", temp / "presets"};
        for (const auto& folder : {config.ModelDir, config.PresetDir, temp / "public"})
            makeFolder(folder);
        writeFile(temp / "models/big.pt", "");
        std::filesystem::resize_file(temp / "models/big.pt", fileBytes);
        EXPECT_EQ(service->listen(0), "");
        ::testing::internal::CaptureStdout();
        service->serve(makeServerHandler(config, temp / "public", {service->port(), ""}));
        threadsBefore = threadCount();
    }

    ~SlowDownloads() override
    {
        service->stop(5s);
        if (!log)
            ::testing::internal::GetCapturedStdout();
    }

    /** The access log so far; ends the capture. */
    const std::string& accessLog()
    {
        if (!log)
            log = ::testing::internal::GetCapturedStdout();
        return *log;
    }

    TemporaryFolder temp;
    std::shared_ptr<HttpService> service;
    std::size_t threadsBefore = 0;
    std::optional<std::string> log;
};

TEST_F(SlowDownloads, AReaderThatKeepsTakingBytesIsServedWhole)
{
    std::uint64_t received = 0;
    {
        Downloader slow(service->port());
        slow.get("/api/fs/models/big.pt");
        // A few KiB at a time, for several time-outs: far too little for the server's socket to show room
        // again, but every piece is progress. Then the rest at full speed.
        const auto slowUntil = std::chrono::steady_clock::now() + 3 * clientTimeout;
        bool open = true;
        while (open && std::chrono::steady_clock::now() < slowUntil)
        {
            open = slow.read(4 * 1024);
            std::this_thread::sleep_for(20ms);
        }
        slow.readRest(fileBytes);
        received = slow.bodyBytes();
    }
    const bool ended = eventually([&] { return threadCount() == threadsBefore; });
    const auto& log = accessLog();
    EXPECT_TRUE(ended);
    EXPECT_EQ(received, fileBytes);
    EXPECT_NE(log.find("\"GET /api/fs/models/big.pt HTTP/1.1\" 200 " + std::to_string(fileBytes) + "\n"),
              std::string::npos)
        << log;
}

TEST_F(SlowDownloads, AReaderThatStopsIsCutAndTheLogShowsWhatItWasSent)
{
    Downloader stalled(service->port());
    stalled.get("/api/fs/models/big.pt");
    ASSERT_TRUE(stalled.read(1024));
    // Its connection thread ends once the time-out has cut the answer.
    const bool ended = eventually([&] { return threadCount() == threadsBefore; });

    // What the socket took still arrives, then the end of the connection.
    stalled.readRest(fileBytes);
    const auto& log = accessLog();
    ASSERT_TRUE(ended);
    EXPECT_LT(stalled.bodyBytes(), fileBytes);
    EXPECT_NE(
        log.find("\"GET /api/fs/models/big.pt HTTP/1.1\" 200 " + std::to_string(stalled.bodyBytes()) + "\n"),
        std::string::npos)
        << log;
}
} // namespace
} // namespace varelon::server::test
