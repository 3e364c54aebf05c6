#include "ModelPreparation.h"
#include "Scenarios.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace
{
// 10 000 blocks per run unless --blocks asks for shorter runs.
constexpr int defaultBlocksPerRun = 10000;
} // namespace

// bench_engine [--blocks N] [--busy N] [runtime|pace|cost|check|stall ...]: prints one table per scenario
// (all by default). --busy: the threads that load the machine in pace's second table and in stall (default:
// one per core).
int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], stopperArgument) == 0)
        return runThreadStopper(static_cast<pid_t>(std::atol(argv[2])));
    const juce::ScopedJuceInitialiser_GUI juce;
    // The settings the app runs its models under, for the scenarios that run the runtime alone too.
    model_preparation::applyRuntimeSettings();
    int blocksPerRun = defaultBlocksPerRun;
    int busyThreads = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<std::string> scenarios;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--blocks") == 0 && i + 1 < argc)
            blocksPerRun = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc)
            busyThreads = std::max(0, std::atoi(argv[++i]));
        else
            scenarios.emplace_back(argv[i]);
    }
    const auto wanted = [&](const char* name)
    { return scenarios.empty() || std::find(scenarios.begin(), scenarios.end(), name) != scenarios.end(); };

    if (wanted("runtime"))
        runRuntimeScenario();
    if (wanted("pace"))
        runDevicePaceScenario(blocksPerRun, busyThreads);
    if (wanted("cost"))
        runLargestCostScenario(blocksPerRun);
    if (wanted("check"))
        runModelCheckScenario();
    if (wanted("stall"))
        runStallScenario(busyThreads);
    return 0;
}
