/*
 * Measures, for three models of rising size, how long a model check takes beside the load and
 * preparation the app itself does, then how long a newly chosen model takes to be heard while
 * another plays. Each model is built and saved to one temporary file, which the next model
 * overwrites. It is then timed both ways as a median and printed as one table row, and a refused
 * check marks that row.
 */
#include "EngineBenchFixture.h"
#include "ModelCheckService.h"
#include "ModelChecker.h"
#include "ModelFile.h"
#include "ModelFixtures.h"
#include "ModelPreparation.h"
#include "Scenarios.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace
{
constexpr int runsPerFigure = 9;
constexpr double checkRate = EngineBenchFixture::sampleRate;
constexpr int checkBlock = 512;
constexpr auto checkTimeLimit = std::chrono::seconds(60);
constexpr int heardRuns = 5;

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

// Runs action runs times and returns the middle timing: nth_element puts the runs/2-th smallest at
// that index, so for runsPerFigure = 9 it is the fifth of nine, unmoved by a slow first or last
// run.
template <typename Action> double medianSeconds(int runs, Action&& action)
{
    std::vector<double> seconds;
    for (int run = 0; run < runs; ++run)
    {
        const auto start = std::chrono::steady_clock::now();
        action();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(seconds.begin(), seconds.begin() + runs / 2, seconds.end());
    return seconds[static_cast<size_t>(runs / 2)];
}

// What the app itself does with a checked file: the load, the preparation and the latency.
void loadAndPrepareInApp(const ModelFile& file)
{
    auto module = torch::jit::load(file.procPath());
    module.train(false);
    model_preparation::prepare(module, checkRate, checkBlock, model_preparation::warmUpSeconds,
                               [] { return false; });
    model_preparation::latency(module);
}
} // namespace

void runModelCheckScenario()
{
    std::printf("\nModel check: what a check adds to the app's own load and preparation (median of %d, "
                "%g Hz, block %d)\n",
                runsPerFigure, checkRate, checkBlock);
    std::printf("%14s  %10s  %16s  %10s  %10s\n", "model", "file KiB", "load+prep in app", "check ms",
                "beyond ms");

    model_preparation::applyRuntimeSettings();
    ModelCheckService service;
    // createTempFile yields an unused path name; createDirectory then makes it a folder, which is
    // removed with all its files after the loop.
    const auto folder = juce::File::createTempFile("varelon-bench-check");
    folder.createDirectory();
    bool first = true;
    for (const auto& model : models)
    {
        const auto path = folder.getChildFile("model.pt").getFullPathName().toStdString();
        model.build().save(path);
        const auto file = ModelFile::open(path);
        const auto check = [&]
        {
            return checkModel(
                *file, checkRate, checkBlock, checkTimeLimit, [] { return false; }, &service);
        };
        // The service's own start-up is paid once, in the background, when the processor is built.
        if (std::exchange(first, false))
            check();
        const double inApp = medianSeconds(runsPerFigure, [&] { loadAndPrepareInApp(*file); });
        bool accepted = true;
        // accepted stays true only if every timed check accepted the file; one refusal adds
        // "(refused!)" to the row.
        const double checked = medianSeconds(runsPerFigure, [&] { accepted &= check().accepted; });
        // The size is in whole KiB, rounded down, and beyond is the check's median less the in-app
        // median, so a negative figure means the check was faster.
        std::printf("%14s  %10lld  %16.1f  %10.1f  %10.1f%s\n", model.name,
                    static_cast<long long>(juce::File(path).getSize() / 1024), inApp * 1e3, checked * 1e3,
                    (checked - inApp) * 1e3, accepted ? "" : "  (refused!)");
    }
    folder.deleteRecursively();

    std::printf(
        "\nA new model chosen while another plays: seconds until it is heard (median of %d, block %d)\n",
        heardRuns, checkBlock);
    EngineBenchFixture bench;
    bench.load(model_fixtures::gain(), checkBlock);
    // Alternate between a gain of 1 and one of -1, so that each choice is a new model to hear.
    std::vector<double> heard;
    for (int run = 0; run < heardRuns; ++run)
    {
        heard.push_back(bench.secondsUntilHeard(model_fixtures::gain(-1.0)));
        bench.load(model_fixtures::gain(), checkBlock);
    }
    // Median of the five hand-over times, at index 2 after nth_element, as in medianSeconds.
    std::nth_element(heard.begin(), heard.begin() + heardRuns / 2, heard.end());
    std::printf("%14s  %8.3f s\n", "identity", heard[static_cast<size_t>(heardRuns / 2)]);
}
