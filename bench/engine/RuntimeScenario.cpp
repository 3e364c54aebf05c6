/*
 * Times the 32-channel, 31-tap convolution per block at 1, 2 and 4 intra-op threads and at each
 * bench block size, printing milliseconds and the share of the block's real-time length the model
 * used.
 */
#include "EngineBenchFixture.h"
#include "ModelFixtures.h"
#include "Scenarios.h"

#include <ATen/Parallel.h>

#include <cstdio>

namespace
{
constexpr int channels = 32;
constexpr int kernel = 31;
constexpr int callsPerFigure = 200;
const int threadCounts[] = {1, 2, 4};
} // namespace

void runRuntimeScenario()
{
    std::printf("\nModel runtime: convolution %d channels x %d taps, ms per block (fraction of the block)\n",
                channels, kernel);
    std::printf("BLAS: %s\n", loadedBlasLibrary().c_str());
    std::printf("%8s", "threads");
    for (const int blockSize : benchBlockSizes)
        std::printf("  %16d", blockSize);
    std::printf("\n");

    const auto model = model_fixtures::convolution(channels, kernel);
    for (const int threads : threadCounts)
    {
        at::set_num_threads(threads);
        std::printf("%8d", threads);
        for (const int blockSize : benchBlockSizes)
        {
            const double cost = EngineBenchFixture::modelSecondsPerBlock(model, blockSize, callsPerFigure);
            // The fraction is cost over the block's length: a 256-sample block at a sampleRate of
            // 48000 lasts 5.33 ms, so 1.6 ms prints 0.300.
            std::printf("  %8.3f (%5.3f)", cost * 1e3, cost / (blockSize / EngineBenchFixture::sampleRate));
        }
        std::printf("\n");
    }
}
