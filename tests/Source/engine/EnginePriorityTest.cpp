#include "EngineTestSupport.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace
{
using EnginePriority = EngineTest;

// What a sound server's client thread gets at the server's default priority.
constexpr int audioPriority = 5;

bool takeRealtimePriority(int priority)
{
    sched_param parameters{};
    parameters.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

bool realtimePriorityAllowed()
{
    bool allowed = false;
    std::thread probe([&] { allowed = takeRealtimePriority(audioPriority); });
    probe.join();
    return allowed;
}

// The threads of this process that run under SCHED_FIFO or SCHED_RR at this priority.
int threadsAtRealtimePriority(int priority)
{
    int count = 0;
    for (const auto& task : juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false))
    {
        std::ifstream stat(task.getChildFile("stat").getFullPathName().toStdString());
        const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto nameEnd = line.rfind(')');
        if (nameEnd == std::string::npos)
            continue;
        // From field 3 (the state) on; rt_priority is field 40 and policy field 41.
        std::istringstream fields(line.substr(nameEnd + 2));
        std::string field;
        int rtPriority = 0;
        int policy = 0;
        for (int number = 3; number <= 41 && fields >> field; ++number)
            if (number == 40)
                rtPriority = std::stoi(field);
            else if (number == 41)
                policy = std::stoi(field);
        count += (policy == SCHED_FIFO || policy == SCHED_RR) && rtPriority == priority ? 1 : 0;
    }
    return count;
}

TEST_F(EnginePriority, TheInferenceThreadRunsJustBelowARealtimeAudioThreadButNotInAModelCallThatLoops)
{
    if (!realtimePriorityAllowed())
        GTEST_SKIP() << "this system grants no real-time priority";
    processor->realtimeRunLimit = std::chrono::milliseconds(0); // down to four blocks
    prepare(48000.0, testBlock);
    // Plays well past the warm-up's calls, then loops until the gate opens.
    loadModel(save(model_fixtures::hangingFromCall(100), "hanging"));
    const auto module = processor->model->currentModule();
    auto entered = module.attr("entered").toTensor();
    auto gate = module.attr("gate").toTensor();

    // The device's thread plays until each condition holds in turn; -1 when one never did.
    std::atomic<int> conditionsMet{0};
    std::thread device(
        [&]
        {
            if (!takeRealtimePriority(audioPriority))
                return;
            const auto inferenceRaised = [] { return threadsAtRealtimePriority(audioPriority - 1) == 1; };
            const std::function<bool()> conditions[]{
                inferenceRaised,
                [&] { return entered.data_ptr<float>()[0] != 0.0f; },
                [] { return threadsAtRealtimePriority(audioPriority - 1) == 0; },
                [&]
                {
                    gate.fill_(1.0f);
                    return true;
                },
                inferenceRaised,
            };
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (const auto& condition : conditions)
            {
                while (!condition())
                {
                    if (std::chrono::steady_clock::now() > giveUp)
                    {
                        gate.fill_(1.0f);
                        conditionsMet = -conditionsMet - 1;
                        return;
                    }
                    process(silence(testBlock));
                }
                ++conditionsMet;
            }
        });
    device.join();
    EXPECT_EQ(conditionsMet, 5) << "conditions met before one failed: " << (-conditionsMet - 1)
                                << " (raised, model loops, back to normal, gate opened, raised again)";
}
} // namespace
