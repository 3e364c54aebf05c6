/*
 * Sets up and measures two HTTP servers over the same model folder: the Varelon UI server, hosted
 * in a forked child, and nginx, configured to list, serve and accept uploads there. BenchFolders
 * builds the temporary tree both serve and deletes it on destruction. Each start function returns,
 * once its port accepts connections, a ServerProcess that owns the child and terminates it when
 * destroyed. runWrk drives a server with the external wrk tool, while downloadMiBPerSecond and
 * uploadMiBPerSecond time one large transfer over a raw loopback socket.
 */
#include "bench_fixture.h"

#include "server_lib/ui_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace varelon::bench
{
namespace
{
constexpr int wrkSeconds = 4;
constexpr std::size_t transferChunkBytes = 1024 * 1024;

int connectTo(std::uint16_t port)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

void waitUntilAccepting(std::uint16_t port)
{
    // 500 tries 10 ms apart give a server about five seconds to listen before this throws.
    for (int attempt = 0; attempt < 500; ++attempt)
    {
        const int descriptor = connectTo(port);
        if (descriptor >= 0)
        {
            ::close(descriptor);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("server did not come up on port " + std::to_string(port));
}

std::uint16_t freePort()
{
    // Binding to port 0 lets the kernel pick an unused port, read back with getsockname; the
    // socket is closed so nginx can bind the same number later.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(descriptor);
    return ntohs(address.sin_port);
}

void sendAll(int descriptor, const char* data, std::size_t size)
{
    while (size > 0)
    {
        // MSG_NOSIGNAL turns a peer that has closed into an error here instead of a SIGPIPE that
        // would end the bench.
        const auto sent = ::send(descriptor, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            throw std::runtime_error("send failed");
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

// Reads a response to its end; returns the status code.
int readResponse(int descriptor, std::vector<char>& buffer)
{
    std::string header;
    std::size_t headerEnd = std::string::npos;
    std::size_t received = 0;
    // Reads until the blank line that ends the header; bytes past it that arrived in the same recv
    // count towards the body.
    while (headerEnd == std::string::npos)
    {
        const auto count = ::recv(descriptor, buffer.data(), buffer.size(), 0);
        if (count <= 0)
            throw std::runtime_error("connection closed in the header");
        header.append(buffer.data(), static_cast<std::size_t>(count));
        headerEnd = header.find("\r\n\r\n");
    }
    received = header.size() - headerEnd - 4;
    std::smatch match;
    std::uint64_t length = 0;
    // Without a Content-Length header, length stays 0 and no further body is read.
    if (std::regex_search(header, match, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)")))
        length = std::stoull(match[1]);
    while (received < length)
    {
        const auto count = ::recv(descriptor, buffer.data(), buffer.size(), 0);
        if (count <= 0)
            throw std::runtime_error("connection closed in the body");
        received += static_cast<std::size_t>(count);
    }
    // "HTTP/1.1 " is nine characters long, so the three digits after it are the status code.
    return std::stoi(header.substr(9, 3));
}

// Converts wrk's latency to milliseconds: "850us" gives 0.85, "1.2s" gives 1200, and "ms" passes
// through unchanged.
double parseDuration(const std::string& number, const std::string& unit)
{
    const double value = std::stod(number);
    if (unit == "us")
        return value / 1000.0;
    if (unit == "s")
        return value * 1000.0;
    return value;
}

ServerProcess spawn(std::uint16_t port, const std::vector<std::string>& command)
{
    std::vector<char*> arguments;
    for (const auto& argument : command)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::execvp(arguments[0], arguments.data());
        // _Exit with 127 when exec fails keeps the child from running the parent's code or exit
        // handlers.
        std::_Exit(127);
    }
    waitUntilAccepting(port);
    return {pid, port};
}
} // namespace

BenchFolders::BenchFolders()
{
    // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "varelon-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    configHome = root + "/config";
    models = configHome + "/Fenwa/Varelon/models";
    publicDir = root + "/public";
    std::filesystem::create_directories(models);
    std::filesystem::create_directories(publicDir);
    std::filesystem::create_directories(root + "/nginx");

    const std::string small(smallFileBytes, 'm');
    for (int i = 0; i < smallFileCount; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "/model-%03d.bin", i);
        std::ofstream(models + name, std::ios::binary) << small;
    }
    std::ofstream large(models + "/" + largeFileName, std::ios::binary);
    const std::vector<char> chunk(transferChunkBytes, 'L');
    // Writes the large file in whole 1 MiB chunks of 'L'.
    for (std::uint64_t written = 0; written < largeFileBytes; written += chunk.size())
        large.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

BenchFolders::~BenchFolders()
{
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept : pid(other.pid), port(other.port)
{
    // With pid at -1, the moved-from object's destructor neither signals nor waits.
    other.pid = -1;
}

ServerProcess::~ServerProcess()
{
    // Sends SIGTERM, then blocks until the child has exited and is reaped.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

double ServerProcess::peakResidentMiB() const
{
    // VmHWM is the process's peak resident size in kB, so dividing by 1024 gives MiB; the result
    // is 0 when the line is absent or the file cannot be read.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

ServerProcess startVarelonServer(const BenchFolders& folders)
{
    int portPipe[2];
    if (::pipe(portPipe) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // The child: a process that only hosts the server, as the plug-in does, until SIGTERM.
        sigset_t terminate;
        // SIGTERM is blocked so it stays pending for sigwait, which then lets uiStopServer run
        // instead of ending the child at once.
        sigemptyset(&terminate);
        sigaddset(&terminate, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &terminate, nullptr);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDOUT_FILENO); // the access log, like nginx's, goes nowhere
        ::dup2(devNull, STDERR_FILENO);
        ::setenv("XDG_CONFIG_HOME", folders.configHome.c_str(), 1);
        // The port stays -1 unless uiLoadServer returns 1 on the public folder; either way it goes
        // to the parent through the pipe.
        std::int64_t port = -1;
        if (uiLoadServer({folders.publicDir.data(), static_cast<std::int64_t>(folders.publicDir.size())}) ==
            1)
            port = uiStartServer();
        ::write(portPipe[1], &port, sizeof(port));
        int signal = 0;
        sigwait(&terminate, &signal);
        std::_Exit(uiStopServer() == 1 ? 0 : 1);
    }
    // Closing its own write end lets the read see end of file, leaving port at -1, if the child
    // exits without writing.
    std::int64_t port = -1;
    ::close(portPipe[1]);
    ::read(portPipe[0], &port, sizeof(port));
    ::close(portPipe[0]);
    if (port <= 0)
        throw std::runtime_error("the Varelon server did not start");
    waitUntilAccepting(static_cast<std::uint16_t>(port));
    return {pid, static_cast<std::uint16_t>(port)};
}

ServerProcess startNginx(const BenchFolders& folders)
{
    const auto port = freePort();
    const auto work = folders.root + "/nginx";
    // daemon off and master_process off keep nginx in the forked process itself, so the SIGTERM
    // from ServerProcess reaches it; the temp paths and logs stay in the work folder. GET
    // /api/fs/models is rewritten to a JSON directory listing, and PUT is accepted under
    // /api/fs/models/ with no body size limit.
    std::ofstream(work + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << work << "/nginx.pid;\n"
        << "error_log " << work << "/error.log;\nevents { worker_connections 4096; }\nhttp {\n"
        << "  access_log /dev/null;\n  sendfile on;\n  tcp_nopush on;\n  default_type "
           "application/octet-stream;\n"
        << "  client_body_temp_path " << work << "/body;\n  proxy_temp_path " << work << "/proxy;\n"
        << "  fastcgi_temp_path " << work << "/fastcgi;\n  uwsgi_temp_path " << work << "/uwsgi;\n"
        << "  scgi_temp_path " << work << "/scgi;\n  server {\n    listen 127.0.0.1:" << port << ";\n"
        << "    location = /api/fs/models { rewrite ^ /list/ last; }\n"
        << "    location /list/ { alias " << folders.models << "/; autoindex on; autoindex_format json; }\n"
        << "    location /api/fs/models/ { alias " << folders.models << "/; dav_methods PUT;"
        << " client_max_body_size 0; }\n  }\n}\n";
    return spawn(port, {"nginx", "-p", work + "/", "-e", work + "/error.log", "-c", work + "/nginx.conf"});
}

LoadFigures runWrk(std::uint16_t port, const std::string& target, int connections)
{
    // Uses as many wrk threads as connections, up to four.
    const auto threads = std::min(connections, 4);
    const auto command = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                         " -d" + std::to_string(wrkSeconds) + "s http://127.0.0.1:" + std::to_string(port) +
                         target + " 2>&1";
    // 2>&1 puts wrk's errors into the same output, so they are printed with the report below.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run wrk");
    std::string output;
    char chunk[4096];
    while (const auto count = std::fread(chunk, 1, sizeof(chunk), pipe))
        output.append(chunk, count);
    ::pclose(pipe);

    LoadFigures figures;
    std::smatch match;
    if (std::regex_search(output, match, std::regex("Requests/sec:\\s*([0-9.]+)")))
        figures.requestsPerSecond = std::stod(match[1]);
    // Reads the 99% row of wrk's latency distribution, which --latency asks for.
    if (std::regex_search(output, match, std::regex("99%\\s+([0-9.]+)(us|ms|s)")))
        figures.p99Milliseconds = parseDuration(match[1], match[2]);
    if (output.find("Non-2xx") != std::string::npos || figures.requestsPerSecond == 0)
        std::fprintf(stderr, "wrk reported a problem for %s:\n%s\n", target.c_str(), output.c_str());
    return figures;
}

double downloadMiBPerSecond(std::uint16_t port, const std::string& target)
{
    const int descriptor = connectTo(port);
    std::vector<char> buffer(transferChunkBytes);
    // The clock starts after the connect and stops once the whole response is read; the rate
    // divides largeFileBytes by that time.
    const auto start = std::chrono::steady_clock::now();
    const auto request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    sendAll(descriptor, request.data(), request.size());
    const int status = readResponse(descriptor, buffer);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    ::close(descriptor);
    if (status != 200)
        throw std::runtime_error("download answered " + std::to_string(status));
    return static_cast<double>(largeFileBytes) / (1024.0 * 1024.0) / seconds.count();
}

double uploadMiBPerSecond(std::uint16_t port, const std::string& method, const std::string& target)
{
    const int descriptor = connectTo(port);
    std::vector<char> buffer(transferChunkBytes, 'U');
    const auto start = std::chrono::steady_clock::now();
    const auto request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                         "Content-Length: " + std::to_string(largeFileBytes) + "\r\n\r\n";
    sendAll(descriptor, request.data(), request.size());
    // The body goes out in 1 MiB chunks of 'U', each sent whole through sendAll.
    for (std::uint64_t sent = 0; sent < largeFileBytes; sent += buffer.size())
        sendAll(descriptor, buffer.data(), buffer.size());
    const int status = readResponse(descriptor, buffer);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    ::close(descriptor);
    // 200, 201 and 204 all count as a finished upload.
    if (status != 200 && status != 201 && status != 204)
        throw std::runtime_error(method + " upload answered " + std::to_string(status));
    return static_cast<double>(largeFileBytes) / (1024.0 * 1024.0) / seconds.count();
}
} // namespace varelon::bench
