#include "server_fixture.h"

#include "server/handlers.h"
#include "server/http_service.h"
#include "server/routes.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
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
    // 8-bit controls too, as a character (U+009B) or a raw byte; other characters pass whole.
    EXPECT_EQ(open("\xc2\x9b"
                   "2J\x9b"
                   "2J\xc3\xa9"),
              "1|\xc2\x9b"
              "2J\x9b"
              "2J\xc3\xa9");
    EXPECT_EQ(logged.substr(20), "\\xc2\\x9b2J\\x9b2J\xc3\xa9\n");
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

/** Whether the process exists and has not ended (a zombie has ended but still exists). */
bool isRunning(pid_t process)
{
    const auto status = readFile("/proc/" + std::to_string(process) + "/stat");
    const auto afterName = status.rfind(") ");
    return afterName != std::string::npos && status.compare(afterName + 2, 1, "Z") != 0;
}

/** A stand-in "xdg-open" first on PATH running `script` after it has recorded its process id. */
class StandInCommand
{
public:
    explicit StandInCommand(const std::string& script)
        : path("PATH", temp.path() + ":" + std::getenv("PATH")),
          release("VARELON_TEST_RELEASE", temp / "release")
    {
        writeFile(temp / "xdg-open", "#!/bin/sh\necho $$ >> \"" + temp / "pids" + "\"\n" + script + "\n");
        ::chmod((temp / "xdg-open").c_str(), 0755);
    }

    /** Runs the handler, waiting at most `limit` for the command. */
    Response open(std::chrono::milliseconds limit)
    {
        TestRequest request(http::verb::get, "/api/open?ext=x");
        ::testing::internal::CaptureStderr();
        auto response = OpenBrowser(limit)(request.request, "");
        ::testing::internal::GetCapturedStderr();
        return response;
    }

    /** The first stand-in's process id, once it has started. */
    pid_t processId()
    {
        EXPECT_TRUE(eventually([&] { return readFile(temp / "pids").find('\n') != std::string::npos; }));
        return static_cast<pid_t>(std::atoi(readFile(temp / "pids").c_str()));
    }

    /** Lets the stand-ins that wait for it end, and waits until they have. */
    void releaseIt()
    {
        writeFile(temp / "release", "");
        std::istringstream started(readFile(temp / "pids"));
        for (pid_t process = 0; started >> process;)
            EXPECT_TRUE(eventually([&] { return !isRunning(process); })) << process;
    }

private:
    TemporaryFolder temp;
    ScopedEnvironment path;
    ScopedEnvironment release;
};

/** Whether the process has been reaped: not even a zombie of it is left. */
bool isReaped(pid_t process)
{
    return ::kill(process, 0) != 0 && errno == ESRCH;
}

TEST(OpenBrowserCommand, ACommandThatEndsInTimeIsAnsweredFromItsExitStatus)
{
    const std::tuple<const char*, unsigned, std::string> cases[] = {
        {"exit 0", 200u, ""},
        {"exit 4", 500u, "xdg-open: exit status 4\n"},
        {"kill -KILL $$", 500u, "xdg-open: killed by signal 9\n"},
    };
    for (const auto& [script, status, body] : cases)
    {
        StandInCommand command(script);
        const auto response = command.open(std::chrono::seconds(2));
        EXPECT_EQ(static_cast<unsigned>(response.status), status) << script;
        EXPECT_EQ(bodyText(response), body) << script;
        EXPECT_TRUE(isReaped(command.processId())) << script;
    }
}

// Stays until released, as xdg-open does while it runs a browser in the foreground; gives up after about
// ten seconds, so nothing is left behind for long whatever a test does.
const std::string stayingCommand =
    "i=0\nwhile [ ! -e \"$VARELON_TEST_RELEASE\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done";

TEST(OpenBrowserCommand, ACommandThatStaysIsAnsweredAsASuccessAndLeftToTheSystem)
{
    StandInCommand command(stayingCommand);
    const auto threadsBefore = threadCount();
    const auto childrenBefore = childProcesses();
    const auto response = command.open(std::chrono::milliseconds(200));
    EXPECT_EQ(static_cast<unsigned>(response.status), 200u);
    EXPECT_EQ(response.body.size(), 0u);
    const auto process = command.processId();
    EXPECT_TRUE(isRunning(process));

    // Nothing of ours waits for it: no process of ours is left, and no thread.
    EXPECT_EQ(childProcesses(), childrenBefore);
    EXPECT_EQ(threadCount(), threadsBefore);
    command.releaseIt();
}

TEST(OpenBrowserCommand, CommandsThatStayAreBoundedAndNothingOfThemOutlivesAStop)
{
    StandInCommand command(stayingCommand);
    TemporaryFolder temp;
    const Config config{temp / "models", temp / "presets"};
    for (const auto& folder : {config.ModelDir, config.PresetDir, temp / "public"})
        makeFolder(folder);
    const auto childrenBefore = childProcesses();
    auto service = std::make_shared<HttpService>();
    ASSERT_EQ(service->listen(0), "");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    service->serve(makeServerHandler(config, temp / "public", {service->port(), ""}));
    const auto threadsServing = threadCount();

    // Many requests at once, each answered: never more processes of ours than the handler's bound.
    std::atomic<bool> answered{false};
    std::size_t mostChildren = 0;
    std::thread watch(
        [&]
        {
            while (!answered)
            {
                mostChildren = std::max(mostChildren, childProcesses().size());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < 30; ++i)
    {
        clients.push_back(std::make_unique<HttpConnection>(service->port()));
        clients.back()->send("GET /api/open?ext=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    std::vector<unsigned> statuses;
    for (const auto& client : clients)
    {
        const auto answer = client->receive();
        statuses.push_back(answer ? answer->status : 0u);
    }
    answered = true;
    watch.join();
    clients.clear();
    // Every request answered and its connection closed: no thread is left waiting for a command.
    const bool threadsEnded = eventually([&] { return threadCount() == threadsServing; });
    const bool stopped = service->stop(std::chrono::seconds(5));
    service.reset();
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(statuses, std::vector<unsigned>(30, 200u));
    EXPECT_LE(mostChildren, childrenBefore.size() + 8);
    EXPECT_TRUE(threadsEnded);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(childProcesses(), childrenBefore);
    command.releaseIt();
}

TEST_F(OpenBrowserTest, AnEmptyValueIsPassedButAnOptionNever)
{
    EXPECT_EQ(open(""), "1|");
    EXPECT_EQ(open("--help"), "not run");
    EXPECT_EQ(logged.substr(20), "--help\n");
}
} // namespace
} // namespace varelon::server::test
