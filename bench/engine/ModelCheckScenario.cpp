#include "ModelChecker.h"
#include "ModelFile.h"
#include "ModelFixtures.h"
#include "Scenarios.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace
{
constexpr int runsPerFigure = 5;
constexpr int checkRate = 48000;
constexpr int checkBlock = 512;
constexpr auto checkTimeLimit = std::chrono::seconds(60);

struct Model
{
    const char* name;
    torch::jit::Module (*build)();
};
const Model models[] = {
    {"identity", [] { return model_fixtures::gain(); }},
    {"conv 32x31", [] { return model_fixtures::convolution(32, 31); }},
    {"conv 256x255", [] { return model_fixtures::convolution(256, 255); }},
};

template <typename Action> double medianSeconds(Action&& action)
{
    std::vector<double> seconds;
    for (int run = 0; run < runsPerFigure; ++run)
    {
        const auto start = std::chrono::steady_clock::now();
        action();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(seconds.begin(), seconds.begin() + runsPerFigure / 2, seconds.end());
    return seconds[runsPerFigure / 2];
}
} // namespace

void runModelCheckScenario()
{
    std::printf("\nModel check: what the checker process adds to a load (median of %d, block %d)\n",
                runsPerFigure, checkBlock);
    std::printf("%14s  %10s  %14s  %12s\n", "model", "file KiB", "load in app ms", "check ms");

    const auto folder = juce::File::createTempFile("varelon-bench-check");
    folder.createDirectory();
    for (const auto& model : models)
    {
        const auto path = folder.getChildFile("model.pt").getFullPathName().toStdString();
        model.build().save(path);
        const auto file = ModelFile::open(path);
        const double load = medianSeconds([&] { torch::jit::load(file->procPath()); });
        bool accepted = true;
        const double check = medianSeconds(
            [&] {
                accepted &=
                    checkModel(*file, checkRate, checkBlock, checkTimeLimit, [] { return false; }).accepted;
            });
        std::printf("%14s  %10lld  %14.1f  %12.1f%s\n", model.name,
                    static_cast<long long>(juce::File(path).getSize() / 1024), load * 1e3, check * 1e3,
                    accepted ? "" : "  (refused!)");
    }
    folder.deleteRecursively();
}
