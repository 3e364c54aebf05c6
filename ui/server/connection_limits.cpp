/*
 * Caps the number of connections served at once from the descriptor limit, and paces retries after
 * failed accepts.
 */
#include "connection_limits.h"

#include <algorithm>
#include <sys/resource.h>

namespace varelon::server
{
namespace
{
constexpr std::size_t mostConnections = 256;
constexpr auto firstPause = std::chrono::milliseconds(5);
constexpr auto longestPause = std::chrono::milliseconds(1000);
} // namespace

std::size_t connectionCap()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return mostConnections;
    // Limit 1024 gives 256; limit 100 gives 25; limits below 4 give 1, never 0.
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 1, mostConnections);
}

std::chrono::milliseconds AcceptBackoff::next()
{
    // Successive pauses run 5, 10, 20 … 640 ms, then stay at 1000 ms.
    pause = pause.count() == 0 ? firstPause : std::min<std::chrono::milliseconds>(pause * 2, longestPause);
    return pause;
}
} // namespace varelon::server
