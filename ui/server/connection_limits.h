#pragma once

#include <chrono>
#include <cstddef>

namespace varelon::server
{
/** The most connections the server serves at once: a quarter of the process's descriptor limit, so
    files, pipes and the rest of the application always find descriptors, and never more than 256.
    Any thread; one getrlimit call.
*/
std::size_t connectionCap();

/** The pause before the next accept after a failed one (out of descriptors and the like): 5 ms,
    doubling with each failure in a row up to 1 s, so a lasting failure neither spins nor floods the log.
    Accept thread only.
*/
class AcceptBackoff
{
public:
    /** The pause after one more failure. */
    std::chrono::milliseconds next();

    /** An accept has succeeded: the next failure starts again at 5 ms. */
    void reset() { pause = std::chrono::milliseconds(0); }

private:
    std::chrono::milliseconds pause{0};
};
} // namespace varelon::server
