#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace varelon::bench
{
// What the benchmark serves: many small model files and one large one.
constexpr int smallFileCount = 100;
constexpr std::size_t smallFileBytes = 4 * 1024;
constexpr std::uint64_t largeFileBytes = 512ull * 1024 * 1024;
constexpr const char* largeFileName = "large.bin";

/** A temporary folder with the settings folder layout, the models filled, and nginx's working files. */
class BenchFolders
{
public:
    BenchFolders();
    ~BenchFolders();
    std::string root;
    std::string configHome; ///< XDG_CONFIG_HOME of the server under test
    std::string models;     ///< its models folder, which nginx serves too
    std::string publicDir;
};

/** A server in a process of its own, so its memory is measured alone; stopped in the destructor. */
class ServerProcess
{
public:
    ServerProcess() = default;
    ServerProcess(pid_t pid, std::uint16_t port) : pid(pid), port(port) {}
    ServerProcess(ServerProcess&& other) noexcept;
    ~ServerProcess();

    /** The peak resident set size so far, in MiB (VmHWM). */
    double peakResidentMiB() const;

    pid_t pid = -1;
    std::uint16_t port = 0;
};

/** The Varelon UI file server over `folders`, started through its exported functions. */
ServerProcess startVarelonServer(const BenchFolders& folders);

/** Debian's nginx serving the same models folder under the same paths (list as autoindex JSON, uploads
    with WebDAV PUT), with sendfile and an access log to /dev/null like ours.
*/
ServerProcess startNginx(const BenchFolders& folders);

/** Requests per second and 99th percentile latency of a wrk run. */
struct LoadFigures
{
    double requestsPerSecond = 0;
    double p99Milliseconds = 0;
};
LoadFigures runWrk(std::uint16_t port, const std::string& target, int connections);

/** MiB per second of one GET of `target` read to the end, and of one upload of `largeFileBytes`. */
double downloadMiBPerSecond(std::uint16_t port, const std::string& target);
double uploadMiBPerSecond(std::uint16_t port, const std::string& method, const std::string& target);
} // namespace varelon::bench

namespace varelon::bench
{
/** One line of the printed table: a figure of both servers. */
struct Figure
{
    std::string scenario;
    std::string unit;
    double varelon = 0;
    double nginx = 0;
};

/** Scenarios, one file each. */
std::vector<Figure> measureListAndSmallReads(const ServerProcess& varelon, const ServerProcess& nginx);
std::vector<Figure> measureLargeTransfers(const ServerProcess& varelon, const ServerProcess& nginx);
} // namespace varelon::bench
