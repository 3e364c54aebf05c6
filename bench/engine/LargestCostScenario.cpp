#include "EngineBenchFixture.h"
#include "ModelFixtures.h"
#include "Scenarios.h"

#include <cstdio>

namespace
{
constexpr int kernel = 31;
const int channelCounts[] = {2, 4, 8, 16, 32, 64, 128, 256, 512};
constexpr int costCalls = 50;
} // namespace

void runLargestCostScenario(int blocksPerRun)
{
    std::printf(
        "\nLargest model cost without an underrun in %d blocks (convolution, %d taps; cost = model time / "
        "block)\n",
        blocksPerRun, kernel);
    std::printf("%6s %18s %18s\n", "block", "largest clean cost", "first failing cost");
    for (const int blockSize : benchBlockSizes)
    {
        const double blockSeconds = blockSize / EngineBenchFixture::sampleRate;
        std::vector<std::pair<double, torch::jit::Module>> candidates;
        for (const int channels : channelCounts)
        {
            auto model = model_fixtures::convolution(channels, kernel);
            const double cost =
                EngineBenchFixture::modelSecondsPerBlock(model, blockSize, costCalls) / blockSeconds;
            candidates.emplace_back(cost, model);
            if (cost > 1.5)
                break; // beyond anything that can keep up
        }

        // Bisect the candidates, cheapest to dearest, for the boundary between clean and failing runs.
        int clean = -1;
        int failing = static_cast<int>(candidates.size());
        while (failing - clean > 1)
        {
            const int probe = (clean + failing) / 2;
            EngineBenchFixture bench;
            bench.load(candidates[static_cast<size_t>(probe)].second, blockSize);
            if (bench.runAtDevicePace(blocksPerRun).underruns == 0)
                clean = probe;
            else
                failing = probe;
        }
        const auto costOf = [&](int index)
        {
            return index >= 0 && index < static_cast<int>(candidates.size())
                       ? candidates[static_cast<size_t>(index)].first
                       : -1.0;
        };
        std::printf("%6d %18.3f %18.3f\n", blockSize, costOf(clean), costOf(failing));
        std::fflush(stdout);
    }
}
