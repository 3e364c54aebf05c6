/*
 * Checks that FailedBlockReport writes the first failure's text verbatim and only counts later
 * failures, writing that count at most once a second. A restart, or the report's end, writes the
 * count that is still pending.
 */
#include "FailedBlockReport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{
using Clock = FailedBlockReport::Clock;

TEST(EngineFailedBlockReport, FirstFailureInFullThenAtMostALineASecondWithTheCount)
{
    std::ostringstream out;
    const auto start = Clock::time_point{};
    // Times are offsets from a fixed epoch, so the test controls the clock.
    const auto at = [start](int ms) { return start + std::chrono::milliseconds(ms); };
    {
        FailedBlockReport report(out);
        report.failed("first failure\nin full\n", at(0));
        for (int ms = 10; ms < 1000; ms += 10)
            report.failed("not written\n", at(ms));
        EXPECT_EQ(out.str(), "first failure\nin full\n");

        // Failures at 10..990 ms count 99; this one at 1000 ms makes 100, and a second has passed,
        // so the count is written.
        report.failed("not written\n", at(1000));
        report.failed("not written\n", at(1500));
        report.failed("not written\n", at(2000));
        report.failed("not written\n", at(2100));
    }
    // 1500 and 2000 give the "2"; the failure at 2100 is still pending and is written as "1" when
    // the report is destroyed.
    EXPECT_EQ(out.str(), "first failure\nin full\n"
                         "error running the model: 100 more failed blocks\n"
                         "error running the model: 2 more failed blocks\n"
                         "error running the model: 1 more failed blocks\n");
}

TEST(EngineFailedBlockReport, ARestartWritesTheCountAndTheNextFailureInFull)
{
    std::ostringstream out;
    {
        FailedBlockReport report(out);
        report.failed("first model\n", Clock::time_point{});
        report.failed("not written\n", Clock::time_point{});
        report.restart();
        report.failed("second model\n", Clock::time_point{});
        // Nothing failed since the last restart, so neither this restart nor the destructor writes
        // anything.
        report.restart();
    }
    EXPECT_EQ(out.str(), "first model\nerror running the model: 1 more failed blocks\nsecond model\n");
}
} // namespace
