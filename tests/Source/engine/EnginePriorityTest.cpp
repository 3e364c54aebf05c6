#include "EngineTestSupport.h"

#include "InferencePriority.h"
#include "RealtimeThreads.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <time.h>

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
            const auto inferenceRaised = []
            { return threadsAtRealtimePriority(audioPriority - 1).size() == 1; };
            const std::function<bool()> conditions[]{
                inferenceRaised,
                [&] { return entered.data_ptr<float>()[0] != 0.0f; },
                [] { return threadsAtRealtimePriority(audioPriority - 1).empty(); },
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
// The inference thread's priority on its own, driven by calls of a known CPU cost. A measurement during which
// the machine held the thread off its core (another real-time thread, the real-time throttle, a virtual
// machine's host) says nothing of the watchdog, and is made again.
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr int inferencePriority = audioPriority - 1;
constexpr auto stalled = 10ms;
constexpr int attempts = 5;

nanoseconds threadCpuTime()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

// Spins until the calling thread has used amount of CPU time, or until done() holds; returns the longest
// time the thread was held off its core meanwhile.
nanoseconds spin(
    nanoseconds amount, const std::function<bool()>& done = [] { return false; })
{
    const auto start = threadCpuTime();
    auto last = std::chrono::steady_clock::now();
    nanoseconds longestGap{};
    while (threadCpuTime() - start < amount && !done())
    {
        const auto now = std::chrono::steady_clock::now();
        longestGap = std::max<nanoseconds>(longestGap, now - last);
        last = now;
    }
    return longestGap;
}

// Runs body on a new thread that follows a real-time audio thread's priority, as the inference job does.
void onInferenceThread(nanoseconds limit, const std::function<void(InferencePriority&)>& body)
{
    std::thread inference(
        [&]
        {
            InferencePriority priority(limit);
            priority.follow(audioPriority);
            ASSERT_EQ(InferencePriority::ofCallingThread(), inferencePriority);
            body(priority);
        });
    inference.join();
}

TEST(EnginePriorityWatchdog, ACallThatWaitsWithoutUsingTheCoreKeepsItsPriority)
{
    if (!realtimePriorityAllowed())
        GTEST_SKIP() << "this system grants no real-time priority";
    constexpr auto limit = 20ms;
    onInferenceThread(limit,
                      [&](InferencePriority& priority)
                      {
                          // As a thread stopped by a debugger or held off its core by the machine.
                          const InferencePriority::Call call(priority);
                          std::this_thread::sleep_for(5 * limit);
                          EXPECT_EQ(InferencePriority::ofCallingThread(), inferencePriority);
                      });
}

TEST(EnginePriorityWatchdog, ACallThatRunsAwayIsDemotedOnceItUsedTheLimitAndTheNextCallIsRaised)
{
    if (!realtimePriorityAllowed())
        GTEST_SKIP() << "this system grants no real-time priority";
    constexpr nanoseconds limit = 50ms;
    onInferenceThread(limit,
                      [&](InferencePriority& priority)
                      {
                          for (int attempt = 0; attempt < attempts; ++attempt)
                          {
                              nanoseconds used{};
                              nanoseconds gap{};
                              {
                                  const InferencePriority::Call call(priority);
                                  const auto start = threadCpuTime();
                                  gap = spin(20 * limit,
                                             [] { return InferencePriority::ofCallingThread() == 0; });
                                  used = threadCpuTime() - start;
                              }
                              if (gap > stalled)
                                  continue;
                              EXPECT_GE(used, limit);
                              // The watchdog's own wake-up is the only slack beyond its stated period.
                              EXPECT_LE(used, limit + InferencePriority::checkPeriod + stalled);
                              EXPECT_EQ(InferencePriority::ofCallingThread(), inferencePriority)
                                  << "the call returned: the next one runs at real-time priority again";
                              return;
                          }
                          GTEST_SKIP() << "the machine held the thread off its core in every attempt";
                      });
}

TEST(EnginePriorityWatchdog, AModelThatStaysBehindButReturnsKeepsItsPriority)
{
    if (!realtimePriorityAllowed())
        GTEST_SKIP() << "this system grants no real-time priority";
    // Blocks of 10 ms and the job's limit of four of them; each call costs 1.2 blocks and the thread never
    // goes idle, for many times the limit in all.
    constexpr nanoseconds block = 10ms;
    onInferenceThread(4 * block,
                      [&](InferencePriority& priority)
                      {
                          for (int call = 0; call < 40; ++call)
                          {
                              priority.follow(audioPriority);
                              const InferencePriority::Call timed(priority);
                              const auto gap = spin(block * 6 / 5);
                              // A stall of nearly three blocks would make this call a runaway indeed.
                              if (gap < 2 * block)
                                  EXPECT_EQ(InferencePriority::ofCallingThread(), inferencePriority)
                                      << "call " << call;
                          }
                      });
}
} // namespace
