#include "EngineBenchFixture.h"
#include "ModelFixtures.h"
#include "Scenarios.h"

#include <cstdio>

namespace
{
constexpr int kernel = 31;
const int channelCounts[] = {2, 4, 8, 16, 32, 64, 128, 256, 512};
constexpr int costCalls = 50;
constexpr double cheapestCostRun = 0.1;     // cheaper models cost nothing worth a run
constexpr double dearestCostRun = 1.2;      // a model slower than the block can never keep up
constexpr double failedRunUnderruns = 0.01; // a run this bad ends the climb for its block size
} // namespace

void runLargestCostScenario(int blocksPerRun)
{
    std::printf("\nModel cost against underruns, %d blocks per run (convolution, %d taps; cost = model time "
                "/ block)\n",
                blocksPerRun, kernel);
    std::printf("%6s %9s %8s %10s %10s %10s\n", "block", "channels", "cost", "underruns", "late", "at start");
    for (const int blockSize : benchBlockSizes)
    {
        const double blockSeconds = blockSize / EngineBenchFixture::sampleRate;
        double largestClean = -1.0;
        for (const int channels : channelCounts)
        {
            // Built first: the processor sets the runtime's thread count that the cost is measured with.
            EngineBenchFixture bench;
            const auto model = model_fixtures::convolution(channels, kernel);
            const double cost =
                EngineBenchFixture::modelSecondsPerBlock(model, blockSize, costCalls) / blockSeconds;
            if (cost < cheapestCostRun)
                continue;
            if (cost > dearestCostRun)
                break;
            bench.load(model, blockSize);
            const auto stats = bench.runAtDevicePace(blocksPerRun);
            const double underruns = static_cast<double>(stats.underruns) / stats.blocks;
            std::printf("%6d %9d %8.3f %9.3f%% %9.1f%% %10d\n", blockSize, channels, cost, 100.0 * underruns,
                        100.0 * stats.lateBlocks / stats.blocks, stats.startUnderruns);
            std::fflush(stdout);
            if (stats.underruns == 0)
                largestClean = cost;
            if (underruns > failedRunUnderruns)
                break;
        }
        if (largestClean < 0.0)
            std::printf("%6d  largest cost without an underrun: none of the runs\n", blockSize);
        else
            std::printf("%6d  largest cost without an underrun: %.3f of the block\n", blockSize,
                        largestClean);
    }
}
