/*
 * Throttles failure output: the first failure since construction or a restart is written in full,
 * later ones are only counted, and the count is written and zeroed at most once per interval.
 */
#include "FailedBlockReport.h"

namespace
{
constexpr auto lineInterval = std::chrono::seconds(1);
} // namespace

FailedBlockReport::FailedBlockReport(std::ostream& stream) : out(stream) {}

FailedBlockReport::~FailedBlockReport()
{
    if (untold > 0)
        writeCount();
}

void FailedBlockReport::failed(const std::string& fullReport, Clock::time_point now)
{
    if (!firstWritten)
    {
        out << fullReport << std::flush;
        firstWritten = true;
        lastLine = now;
        return;
    }
    ++untold;
    // Only a new failure writes the count; after a quiet spell the count waits for the next
    // failure, a restart or destruction.
    if (now - lastLine >= lineInterval)
    {
        writeCount();
        lastLine = now;
    }
}

void FailedBlockReport::restart()
{
    if (untold > 0)
        writeCount();
    firstWritten = false;
}

void FailedBlockReport::writeCount()
{
    out << "error running the model: " << untold << " more failed blocks\n" << std::flush;
    untold = 0;
}
