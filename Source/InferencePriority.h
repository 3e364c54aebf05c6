#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <thread>

/** The inference thread's scheduling: a real-time priority one step below the audio thread's, so that
    programs at normal priority never keep it from the block the audio thread waits for.

    The thread takes the priority itself, when it goes idle and the audio thread's has changed; where the
    system refuses it, the thread takes a lower nice value if the user may set one, else stays as it was.
    A watchdog thread, one step above it, puts it back to
    normal scheduling when it has not gone idle for runLimit (a model call that loops, or runs far past its
    block's time), so such a call never holds a core at real-time priority; the next idle pass raises it
    again.

    Lives on the inference thread's stack for one run of the inference job.
*/
class InferencePriority
{
public:
    /** Inference thread, as its job starts. */
    explicit InferencePriority(std::chrono::nanoseconds runLimit);
    /** Inference thread, as its job ends: back to the scheduling it had; stops the watchdog. */
    ~InferencePriority();

    /** Inference thread, in each pass of its loop that runs no model call. Follows audioPriority (0 for a
        thread without real-time priority); a system call only when that changed or after the watchdog
        stepped in.
    */
    void idle(int audioPriority);

    /** Any thread; never blocks: its real-time priority (SCHED_FIFO or SCHED_RR), 0 when it has none. */
    static int ofCallingThread() noexcept;

private:
    void raise(int audioPriority);
    bool startWatchdogAt(int priority);
    void restore();
    void watch();

    const std::chrono::nanoseconds limit;
    const pthread_t inferenceThread;
    const pid_t inferenceThreadId;
    int originalPolicy = SCHED_OTHER;
    sched_param originalParameters{};
    int originalNice = 0;

    // The audio thread's priority the thread follows now; -1 while it follows none (at the start and after
    // the watchdog stepped in).
    std::atomic<int> followed{-1};
    std::atomic<std::uint64_t> idlePasses{0};

    std::mutex mutex; // serialises every change of the thread's scheduling
    std::condition_variable stopRequested;
    bool raised = false;   // guarded by mutex
    bool stopping = false; // guarded by mutex
    std::thread watchdog;
};
