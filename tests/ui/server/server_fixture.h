#pragma once

#include "server/http_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace varelon::server::test
{
/** A fresh folder below the system's temporary folder, removed with everything in it. */
class TemporaryFolder
{
public:
    TemporaryFolder();
    ~TemporaryFolder();
    const std::string& path() const { return folder; }
    std::string operator/(const std::string& name) const { return folder + "/" + name; }

private:
    std::string folder;
};

/** Sets (or with nullopt unsets) an environment variable and restores it afterwards. */
class ScopedEnvironment
{
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value);
    ~ScopedEnvironment();

private:
    std::string name;
    std::optional<std::string> previous;
};

/** A request body from a string that may end with a read failure. */
class StringBody final : public RequestBody
{
public:
    explicit StringBody(std::string text, std::string failureAtEnd = {});
    std::size_t read(char* destination, std::size_t size, std::string& error) override;

private:
    std::string text;
    std::string failure;
    std::size_t position = 0;
};

/** A request as the session builds it, for handler tests without a socket. The body is owned here. */
struct TestRequest
{
    TestRequest(http::verb method, const std::string& target, std::map<std::string, std::string> fields = {},
                std::string body = {}, std::string bodyFailure = {});
    Request request;
    StringBody body;
};

/** The bytes a response body sends, file ranges read from disk. */
std::string bodyText(const Response& response);

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
void makeFolder(const std::string& path);

/** How many threads this process runs now. */
std::size_t threadCount();

/** The processes whose parent is this process now (zombies included). */
std::vector<pid_t> childProcesses();

/** How many descriptors this process holds open now. */
std::size_t openDescriptorCount();

/** Checks `condition` every 10 ms until it holds or `cap` has passed; whether it held. */
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds cap = std::chrono::milliseconds(20000));

/** A parsed answer from the server over a socket. */
struct HttpAnswer
{
    unsigned status = 0;
    std::map<std::string, std::string> headers; ///< lower-case names
    std::string body;
};

/** A keep-alive client connection to 127.0.0.1 (or another loopback address) for socket tests. */
class HttpConnection
{
public:
    explicit HttpConnection(std::uint16_t port, const std::string& address = "127.0.0.1");
    ~HttpConnection();

    /** Sends raw bytes. */
    void send(const std::string& bytes);

    /** Sends raw bytes; false when the server closed the connection before it took them all. */
    bool trySend(const std::string& bytes);

    /** Whether an answer or the close of the connection arrives within the time-out. */
    bool hearsBackWithin(int timeoutMilliseconds);

    /** Reads one answer; nullopt when the server closed the connection. */
    std::optional<HttpAnswer> receive(bool isHead = false);

    /** Sends a GET (with Host) and reads the answer. */
    std::optional<HttpAnswer> get(const std::string& target);

    /** Whether the server has closed the connection (reads until end or the time-out). */
    bool closedByServer(int timeoutMilliseconds);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
} // namespace varelon::server::test
