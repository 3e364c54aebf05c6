#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <thread>

/** The inference thread's scheduling: a real-time priority one step below the audio thread's, so that
    programs at normal priority never keep it from the block the audio thread waits for.

    The thread follows the audio thread's priority before each model call and in each idle pass; where the
    system refuses real-time priority, it takes a lower nice value if the user may set one, else stays as
    it was.

    A watchdog thread, one step above it, demotes it to normal scheduling for the rest of a model call once
    that call has used runLimit of the thread's own CPU time (at most checkPeriod more), so a call that loops
    never holds a core at real-time priority. Only CPU time counts: a thread held off its core (preempted,
    stopped by a debugger, or by a virtual machine's host) uses none and keeps its priority, and so does a
    model that is slow but returns. The thread is raised again as the call returns.

    Lives on the inference thread's stack for one run of the inference job.
*/
class InferencePriority
{
public:
    /** The longest the watchdog sleeps past the moment a call may have used runLimit of CPU time. */
    static constexpr std::chrono::milliseconds checkPeriod{1};

    /** Inference thread, as its job starts. */
    explicit InferencePriority(std::chrono::nanoseconds runLimit);
    /** Inference thread, as its job ends: back to the scheduling it had; stops the watchdog. */
    ~InferencePriority();

    /** Inference thread, before each model call and in each idle pass. Follows audioPriority (0 for a
        thread without real-time priority); system calls only when that changed.
    */
    void follow(int audioPriority);

    /** A model call: the watchdog measures the CPU time the inference thread uses from its construction to
        its destruction. Inference thread; a clock read and an uncontended lock, plus system calls at the end
        of a call that was demoted.
    */
    class Call
    {
    public:
        explicit Call(InferencePriority& owner);
        ~Call();

    private:
        InferencePriority& owner;
    };

    /** Any thread; never blocks: its real-time priority (SCHED_FIFO or SCHED_RR), 0 when it has none. */
    static int ofCallingThread() noexcept;

private:
    void raise(int audioPriority);
    bool startWatchdogAt(int priority);
    void restore();
    void watch();
    std::chrono::nanoseconds cpuTime() const;

    const std::chrono::nanoseconds limit;
    const pthread_t inferenceThread;
    const pid_t inferenceThreadId;
    clockid_t cpuClock = CLOCK_THREAD_CPUTIME_ID;
    int originalPolicy = SCHED_OTHER;
    sched_param originalParameters{};
    int originalNice = 0;

    // The audio thread's priority the thread follows now; -1 before the first follow.
    std::atomic<int> followed{-1};

    std::mutex mutex; // serialises every change of the thread's scheduling and the call's bookkeeping
    std::condition_variable stopRequested;
    bool raised = false;                  // guarded by mutex
    bool inCall = false;                  // guarded by mutex
    bool demoted = false;                 // the call under way was demoted; guarded by mutex
    std::chrono::nanoseconds callStart{}; // the thread's CPU time as the call began; guarded by mutex
    bool stopping = false;                // guarded by mutex
    std::thread watchdog;
};
