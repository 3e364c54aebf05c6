#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

/** Reports the failed blocks of one inference job without flooding the standard error stream: the first
    failure in full, then at most one line a second with the number of failures since the last line, and
    a last such line when the report ends or restarts with failures still untold.

    Inference thread only (allocates); owned by the job whose blocks it reports.
*/
class FailedBlockReport
{
public:
    using Clock = std::chrono::steady_clock;

    /** Does not take ownership of out, which must outlive the report. */
    explicit FailedBlockReport(std::ostream& out);
    ~FailedBlockReport();

    /** One failed block; fullReport is written only when it is the first since the start or a restart. */
    void failed(const std::string& fullReport, Clock::time_point now = Clock::now());

    /** A new model: its first failure is written in full again. */
    void restart();

private:
    void writeCount();

    std::ostream& out;
    bool firstWritten = false;
    std::int64_t untold = 0;
    Clock::time_point lastLine;
};
