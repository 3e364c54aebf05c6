/*
 * Prints tables of how the engine keeps up at the device's pace. First comes a plain-copy control
 * row for each block size, then each fixture model at each block size, with underruns, late
 * blocks, processBlock's own time and the hand-off wait beyond it, all as fractions of the block.
 * The tables run once quiet and, when busy threads are asked for, again while those threads
 * compete for the CPU.
 */
#include "BusyThreads.h"
#include "EngineBenchFixture.h"
#include "ModelFixtures.h"
#include "Scenarios.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
constexpr int costlyChannels = 16;
constexpr int costlyKernel = 31;
constexpr int ownTimeBlocks = 500;
constexpr auto controlName = "control (plain copy)";

double loadAverage()
{
    double average = 0.0;
    // getloadavg returns how many samples it filled; -1 is printed when none came.
    return getloadavg(&average, 1) == 1 ? average : -1.0;
}

void printRow(const char* name, int blockSize, const EngineBenchFixture::RunStats& stats, double own,
              double handOff)
{
    // For example, 480 samples at 48 kHz is 0.01 s, so an own time of 0.002 s prints as 0.2000.
    const double blockSeconds = blockSize / EngineBenchFixture::sampleRate;
    std::printf("%-22s %6d %9.3f%% %9d %9.1f%% %10.4f ", name, blockSize,
                100.0 * stats.underruns / stats.blocks, stats.startUnderruns,
                100.0 * stats.lateBlocks / stats.blocks, own / blockSeconds);
    // A negative hand-off marks the control row, which has no processor whose output it waits for.
    if (handOff < 0.0)
        std::printf("%10s %12s", "-", "-");
    else
        std::printf("%10.4f %12.3f", handOff / blockSeconds, handOff * 1e3);
    std::printf(" %12.3f\n", stats.worstBlockSeconds / blockSeconds);
    std::fflush(stdout);
}

void printTable(const char* title, int blocksPerRun)
{
    std::printf(
        "\nAt the device's pace, %s, %d blocks per run (load average %.1f); times as fractions of the "
        "block\n",
        title, blocksPerRun, loadAverage());
    std::printf("%-22s %6s %10s %9s %10s %10s %10s %12s %12s\n", "model", "block", "underruns", "at start",
                "late", "own time", "hand-off", "hand-off ms", "worst block");
    for (const int blockSize : benchBlockSizes)
    {
        const auto stats = EngineBenchFixture::copyAtDevicePace(blockSize, blocksPerRun);
        // The control has no queue to wait on, so its median block time is printed as its own
        // time.
        printRow(controlName, blockSize, stats, stats.medianWaitingBlockSeconds, -1.0);
    }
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
            if (!bench.load(model.module, blockSize))
            {
                std::printf("%-22s %6d  the load failed\n", model.name, blockSize);
                continue;
            }
            const auto stats = bench.runAtDevicePace(blocksPerRun);
            const double own = bench.ownSecondsPerBlock(ownTimeBlocks);
            // The wait starts once the last input sample is queued and ends when the output is there.
            printRow(model.name, blockSize, stats, own, std::max(0.0, stats.medianWaitingBlockSeconds - own));
        }
}
} // namespace

void runDevicePaceScenario(int blocksPerRun, int busyThreads)
{
    printTable("quiet", blocksPerRun);
    if (busyThreads <= 0)
        return;
    // The busy threads live only through the second table; the destructor stops and joins them
    // when the function returns.
    const BusyThreads busy(busyThreads);
    const auto title = "under " + std::to_string(busyThreads) + " busy threads at normal priority";
    printTable(title.c_str(), blocksPerRun);
}
