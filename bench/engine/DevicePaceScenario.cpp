#include "EngineBenchFixture.h"
#include "ModelFixtures.h"
#include "Scenarios.h"

#include <cstdio>

namespace
{
constexpr int costlyChannels = 16;
constexpr int costlyKernel = 31;
constexpr int ownTimeBlocks = 500;
} // namespace

void runDevicePaceScenario(int blocksPerRun)
{
    std::printf("\nAt the device's pace, %d blocks per run; times as fractions of the block\n", blocksPerRun);
    std::printf("%-22s %6s %10s %9s %10s %10s %10s %12s %12s\n", "model", "block", "underruns", "at start",
                "late", "own time", "hand-off", "hand-off ms", "worst block");
    struct Model
    {
        const char* name;
        torch::jit::Module module;
    };
    const Model models[] = {
        {"identity", model_fixtures::gain()},
        {"convolution 16 x 31", model_fixtures::convolution(costlyChannels, costlyKernel)},
    };
    for (const auto& model : models)
        for (const int blockSize : benchBlockSizes)
        {
            EngineBenchFixture bench;
            bench.load(model.module, blockSize);
            const auto stats = bench.runAtDevicePace(blocksPerRun);
            const double own = bench.ownSecondsPerBlock(ownTimeBlocks);
            const double blockSeconds = blockSize / EngineBenchFixture::sampleRate;
            // The wait starts once the last input sample is queued and ends when the output is there.
            const double handOff = std::max(0.0, stats.medianWaitingBlockSeconds - own);
            std::printf("%-22s %6d %9.3f%% %9d %9.1f%% %10.4f %10.4f %12.3f %12.3f\n", model.name, blockSize,
                        100.0 * stats.underruns / stats.blocks, stats.startUnderruns,
                        100.0 * stats.lateBlocks / stats.blocks, own / blockSeconds, handOff / blockSeconds,
                        handOff * 1e3, stats.worstBlockSeconds / blockSeconds);
            std::fflush(stdout);
        }
}
