#include "BusyThreads.h"
#include "EngineBenchFixture.h"
#include "ModelFixtures.h"
#include "RealtimeThreads.h"
#include "Scenarios.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int blockSize = 256;
constexpr double targetCost = 0.4; // of a block, on one thread
constexpr int kernel = 31;
constexpr int stops = 8;
constexpr auto stopLength = 150ms;
constexpr auto stopEvery = 1500ms;
constexpr auto leadIn = 1000ms;
constexpr auto recoveryGoal = 300ms;
// How much earlier than its resume less its length a stop shows: the ptrace calls and the block under way.
constexpr auto stopMargin = 50ms;
// One step below the bench's device thread: where the inference thread runs while it plays.
constexpr int inferencePriority = 4;

// What the stopping process reports to the bench, through a pipe, once it is done.
struct StopRecord
{
    int stopsMade = 0;
    timespec resumed[stops]{};
    int policyAfterGoal[stops]{}; // the thread's policy recoveryGoal after each resume
    int error = 0;                // errno of a ptrace call that failed
};

Clock::time_point toSteady(const timespec& time)
{
    // The steady clock is CLOCK_MONOTONIC.
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

// Starts this program as the stopping process (see runThreadStopper) for thread; its standard input is
// allowed's reading end, its standard output results' writing end. -1 when it could not be started.
pid_t spawnStopper(pid_t thread, const int (&allowed)[2], const int (&results)[2])
{
    // Spawned, not forked: a fork would make every page the bench writes next a copy-on-write fault on the
    // audio path, which a debugger in a process of its own never causes.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, allowed[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, results[1], STDOUT_FILENO);
    const auto threadId = std::to_string(thread);
    char* const arguments[] = {const_cast<char*>("bench_engine"), const_cast<char*>(stopperArgument),
                               const_cast<char*>(threadId.c_str()), nullptr};
    pid_t stopper = -1;
    if (posix_spawn(&stopper, "/proc/self/exe", &actions, nullptr, arguments, environ) != 0)
        stopper = -1;
    posix_spawn_file_actions_destroy(&actions);
    return stopper;
}

// The convolution whose cost on one thread is nearest targetCost of a block.
int channelsCostingTarget(double& cost)
{
    const double blockSeconds = blockSize / EngineBenchFixture::sampleRate;
    int best = 0;
    cost = 0.0;
    for (const int channels : {32, 64, 128, 192, 256, 320, 384, 512})
    {
        const double fraction = EngineBenchFixture::modelSecondsPerBlock(
                                    model_fixtures::convolution(channels, kernel), blockSize, 200) /
                                blockSeconds;
        if (best == 0 || std::abs(fraction - targetCost) < std::abs(cost - targetCost))
        {
            best = channels;
            cost = fraction;
        }
    }
    return best;
}
} // namespace

void runStallScenario(int busyThreads)
{
    double cost = 0.0;
    const int channels = channelsCostingTarget(cost);
    std::printf(
        "\nThe inference thread stopped for %lld ms, %d times, under %d busy threads; convolution %d x %d "
        "(%.0f%% of a block of %d at %.0f Hz)\n",
        static_cast<long long>(stopLength.count()), stops, busyThreads, channels, kernel, 100.0 * cost,
        blockSize, EngineBenchFixture::sampleRate);

    const BusyThreads busy(busyThreads);
    EngineBenchFixture bench;
    if (!bench.load(model_fixtures::convolution(channels, kernel), blockSize))
    {
        std::printf("the load failed\n");
        return;
    }
    const auto blockLength = std::chrono::duration<double>(blockSize / EngineBenchFixture::sampleRate);
    const auto runLength = 2 * leadIn + stops * stopEvery;
    const int blocks = static_cast<int>(std::chrono::duration<double>(runLength) / blockLength);
    // What the machine and the model lose without any stop, for comparison.
    const auto unstopped = bench.runAtDevicePace(blocks);
    EngineBenchFixture::RunStats stats;
    std::thread player([&] { stats = bench.runAtDevicePace(blocks); });

    // The inference thread takes its real-time priority once the device thread has played.
    std::vector<pid_t> inference;
    for (auto giveUp = Clock::now() + leadIn; inference.size() != 1 && Clock::now() < giveUp;)
    {
        std::this_thread::sleep_for(10ms);
        inference = threadsAtRealtimePriority(inferencePriority);
    }
    StopRecord record;
    int allowed[2];
    int results[2];
    if (inference.size() == 1 && pipe2(allowed, O_CLOEXEC) == 0 && pipe2(results, O_CLOEXEC) == 0)
    {
        const pid_t stopper = spawnStopper(inference.front(), allowed, results);
        // Where Yama asks for it, the process that may trace the bench's threads is named first.
        prctl(PR_SET_PTRACER, stopper > 0 ? stopper : 0);
        const char mark = 1;
        write(allowed[1], &mark, 1);
        for (const int end : {allowed[0], allowed[1], results[1]})
            close(end);
        player.join();
        if (stopper > 0)
        {
            waitpid(stopper, nullptr, 0);
            read(results[0], &record, sizeof(record));
        }
        close(results[0]);
        prctl(PR_SET_PTRACER, 0);
    }
    else
        player.join();
    if (inference.size() != 1 || record.stopsMade == 0)
    {
        std::printf("no stop made (inference threads at real-time priority: %zu, ptrace error: %d)\n",
                    inference.size(), record.error);
        return;
    }

    std::printf("%-6s %14s %22s %26s %18s\n", "stop", "sound again", "sound in every block",
                "underruns after the goal", "real-time at goal");
    const auto block = std::chrono::duration_cast<Clock::duration>(blockLength);
    int met = 0;
    int underrunsAfterGoals = 0;
    for (int stop = 0; stop < record.stopsMade; ++stop)
    {
        const auto resumed = toSteady(record.resumed[stop]);
        // Up to the next stop, which begins a little before its resume less its length.
        const auto windowEnd =
            (stop + 1 < record.stopsMade ? toSteady(record.resumed[stop + 1]) : resumed + stopEvery) -
            stopLength - stopMargin;
        // The silence that the stop began ends at the first block with sound after the resume; later silent
        // blocks are what the machine loses anyway, as in the run without stops.
        auto silentUntil = resumed;
        Clock::duration lastSilence{};
        int lateUnderruns = 0;
        for (const auto start : stats.underrunStarts) // in the order the blocks ran
        {
            // A block starts when the one before it ends, give or take the device thread's wake-up.
            if (start >= resumed - block && start <= silentUntil + block / 2)
                silentUntil = start + block;
            if (start >= resumed && start < windowEnd)
            {
                lastSilence = std::max(lastSilence, start - resumed + block);
                lateUnderruns += start >= resumed + recoveryGoal ? 1 : 0;
            }
        }
        const bool realtime =
            record.policyAfterGoal[stop] == SCHED_FIFO || record.policyAfterGoal[stop] == SCHED_RR;
        met += lateUnderruns == 0 && realtime ? 1 : 0;
        underrunsAfterGoals += lateUnderruns;
        const auto milliseconds = [](Clock::duration time)
        { return std::chrono::duration<double, std::milli>(time).count(); };
        std::printf("%-6d %11.0f ms %19.0f ms %26d %18s\n", stop + 1, milliseconds(silentUntil - resumed),
                    milliseconds(lastSilence), lateUnderruns, realtime ? "yes" : "no");
    }
    std::printf("%d of %d stops met the goal (sound in every block within %lld ms, at real-time priority)\n",
                met, record.stopsMade, static_cast<long long>(recoveryGoal.count()));
    std::printf(
        "underruns: %.2f%% of the whole run, %d between the goals and the next stops; %.2f%% of a run "
        "as long without stops\n",
        100.0 * stats.underruns / std::max(1, stats.blocks), underrunsAfterGoals,
        100.0 * unstopped.underruns / std::max(1, unstopped.blocks));
}

int runThreadStopper(pid_t thread)
{
    // The bench has named this process as the one that may trace it (where Yama asks for that).
    StopRecord record;
    char mark = 0;
    const auto report = [&record]
    {
        write(STDOUT_FILENO, &record, sizeof(record));
        return record.error == 0 ? 0 : 1;
    };
    if (read(STDIN_FILENO, &mark, 1) != 1 || ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0)
    {
        record.error = errno;
        return report();
    }
    for (int stop = 0; stop < stops; ++stop)
    {
        std::this_thread::sleep_for(stopEvery - stopLength - recoveryGoal);
        int status = 0;
        if (ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0 ||
            waitpid(thread, &status, __WALL) != thread)
        {
            record.error = errno;
            break;
        }
        std::this_thread::sleep_for(stopLength);
        ptrace(PTRACE_CONT, thread, nullptr, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &record.resumed[stop]);
        std::this_thread::sleep_for(recoveryGoal);
        record.policyAfterGoal[stop] = sched_getscheduler(thread);
        record.stopsMade = stop + 1;
    }
    ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
    return report();
}
