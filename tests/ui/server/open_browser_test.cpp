#include "server_fixture.h"

#include "server/handlers.h"

#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varelon::server::test
{
namespace
{
std::string queryEscape(const std::string& value)
{
    static const char* hex = "0123456789ABCDEF";
    std::string escaped;
    for (const unsigned char c : value)
        escaped += std::isalnum(c) ? std::string(1, static_cast<char>(c))
                                   : std::string{'%', hex[c >> 4], hex[c & 15]};
    return escaped;
}

/** A fake "xdg-open" first on PATH that records how many arguments it got and the first one. */
class OpenBrowserTest : public ::testing::Test
{
protected:
    OpenBrowserTest()
        : path("PATH", temp.path() + ":" + std::getenv("PATH")),
          record("VARELON_TEST_OPEN_RECORD", temp / "record")
    {
        writeFile(temp / "xdg-open",
                  "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$VARELON_TEST_OPEN_RECORD\"\n");
        ::chmod((temp / "xdg-open").c_str(), 0755);
    }

    /** Calls the handler with `value` as "ext"; returns what the fake command recorded, or "not run". */
    std::string open(const std::string& value)
    {
        std::remove((temp / "record").c_str());
        TestRequest request(http::verb::get, "/api/open?ext=" + queryEscape(value));
        ::testing::internal::CaptureStderr();
        const auto response = OpenBrowser()(request.request, "");
        logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(static_cast<unsigned>(response.status), 200u);
        EXPECT_EQ(response.body.size(), 0u);
        const auto recorded = readFile(temp / "record");
        return recorded.empty() ? "not run" : recorded;
    }

    TemporaryFolder temp;
    ScopedEnvironment path;
    ScopedEnvironment record;
    std::string logged;
};

TEST_F(OpenBrowserTest, TheValueArrivesAsOneArgumentWhateverItHolds)
{
    for (const std::string value : {"https://example.com/?a=1&b=2", "/home/u/My Models/x.pt",
                                    "x; touch pwned && echo $(id) `id` | cat > f '\" *"})
    {
        EXPECT_EQ(open(value), "1|" + value) << value;
        EXPECT_EQ(logged.substr(20), value + "\n");
    }
    EXPECT_FALSE(std::ifstream(temp / "pwned").good());
}

TEST(OpenBrowserCommand, StartsWithNoSignalBlocked)
{
    // The shell resets its signal mask, so the fake is cat, which prints its own status.
    TemporaryFolder temp;
    ScopedEnvironment path("PATH", temp.path() + ":" + std::getenv("PATH"));
    writeFile(temp / "xdg-open", "#!/bin/cat /proc/self/status\n");
    ::chmod((temp / "xdg-open").c_str(), 0755);

    // Server threads block SIGPIPE; the command must not inherit that.
    sigset_t brokenPipe, previous;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
    TestRequest request(http::verb::get, "/api/open?ext=x");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    OpenBrowser()(request.request, "");
    ::testing::internal::GetCapturedStderr();
    const auto status = ::testing::internal::GetCapturedStdout();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
}

TEST_F(OpenBrowserTest, AValueCannotForgeLogLines)
{
    EXPECT_EQ(open("x\n2026/01/01 00:00:00 forged\r\x1b[2J"), "1|x\n2026/01/01 00:00:00 forged\r\x1b[2J");
    EXPECT_EQ(logged.substr(20), "x\\x0a2026/01/01 00:00:00 forged\\x0d\\x1b[2J\n");
}

TEST(OpenBrowserCommand, InheritsNoDescriptorButTheStandardStreams)
{
    // The fake lists what its own process holds open; a browser it starts would keep all of that.
    TemporaryFolder temp;
    ScopedEnvironment path("PATH", temp.path() + ":" + std::getenv("PATH"));
    ScopedEnvironment record("VARELON_TEST_OPEN_RECORD", temp / "record");
    writeFile(
        temp / "xdg-open",
        "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$VARELON_TEST_OPEN_RECORD\"\n");
    ::chmod((temp / "xdg-open").c_str(), 0755);

    // Opened by anyone in the process without close-on-exec, as libraries and other threads may.
    writeFile(temp / "marker", "");
    const int file = ::open((temp / "marker").c_str(), O_RDONLY);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(socket, 0);

    TestRequest request(http::verb::get, "/api/open?ext=x");
    ::testing::internal::CaptureStderr();
    OpenBrowser()(request.request, "");
    ::testing::internal::GetCapturedStderr();
    ::close(file);
    ::close(socket);

    const auto held = readFile(temp / "record");
    EXPECT_NE(held, "");
    EXPECT_EQ(held.find("marker"), std::string::npos) << held;
    EXPECT_EQ(held.find("socket:"), std::string::npos) << held;
}

TEST_F(OpenBrowserTest, AnEmptyValueIsPassedButAnOptionNever)
{
    EXPECT_EQ(open(""), "1|");
    EXPECT_EQ(open("--help"), "not run");
    EXPECT_EQ(logged.substr(20), "--help\n");
}
} // namespace
} // namespace varelon::server::test
