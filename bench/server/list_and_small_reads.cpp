/*
 * Uses wrk to measure the folder listing and one 4 KiB file read on both servers at 1, 8 and 64
 * connections. Each route and concurrency gives a throughput row and then a p99 latency row. The
 * routes run in turn, and at each concurrency ours is measured before nginx, so every pair of rows
 * compares the two servers under the same load.
 */
#include "bench_fixture.h"

namespace varelon::bench
{
namespace
{
constexpr int concurrencies[] = {1, 8, 64};
constexpr const char* listTarget = "/api/fs/models";
constexpr const char* smallFileTarget = "/api/fs/models/model-042.bin";
} // namespace

std::vector<Figure> measureListAndSmallReads(const ServerProcess& varelon, const ServerProcess& nginx)
{
    std::vector<Figure> figures;
    const std::pair<const char*, std::string> routes[] = {
        {"list", listTarget},
        {"read 4 KiB", smallFileTarget},
    };
    for (const auto& [name, target] : routes)
    {
        for (const int connections : concurrencies)
        {
            // Ours lists by extension; nginx's autoindex lists the same folder as JSON.
            const auto ours =
                runWrk(varelon.port, target + (target == listTarget ? "?ext=.bin" : ""), connections);
            const auto theirs = runWrk(nginx.port, target, connections);
            // For example "list, 8 conn". The same label heads both the req/s row and the p99 ms
            // row.
            const auto label = std::string(name) + ", " + std::to_string(connections) + " conn";
            figures.push_back({label, "req/s", ours.requestsPerSecond, theirs.requestsPerSecond});
            figures.push_back({label, "p99 ms", ours.p99Milliseconds, theirs.p99Milliseconds});
        }
    }
    return figures;
}
} // namespace varelon::bench
