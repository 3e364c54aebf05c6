#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/** Lets the processor's deletion give up on a model call that never returns.

    The job threads mark each stretch of calls into the model (waiting for the model's lock included) with a
    Call, and their whole run with a Job. Once the deletion has abandoned the calls, a thread that comes back
    from one, or is about to begin one, stops there for good: it never again touches the processor, whose
    members are then freed. What such a thread holds (its pool and job, the model wrapper) is kept for the
    rest of the process with keepForever.

    Shared by the processor and its jobs, so it lives as long as the last of them.
*/
class ModelCallGuard
{
public:
    /** A job's whole run; job threads only. */
    class Job
    {
    public:
        explicit Job(std::shared_ptr<ModelCallGuard> guard);
        ~Job();

    private:
        std::shared_ptr<ModelCallGuard> guard;
    };

    /** One stretch of calls into the model; job threads only, never nested. Inside it, touch nothing that
        the processor owns but the model wrapper. The deletion's log entry names it "a call into the model".
    */
    class Call
    {
    public:
        explicit Call(std::shared_ptr<ModelCallGuard> guard);
        ~Call();

    private:
        std::shared_ptr<ModelCallGuard> guard;
    };

    /** Any thread. True once the processor's deletion has begun: long waits of the jobs end early on it. */
    bool isShuttingDown() const noexcept { return shuttingDown; }
    void beginShutdown() noexcept { shuttingDown = true; }

    /** The deleting thread, once the jobs failed to end in time. From now on every call is abandoned; returns
        when each job thread has either ended or is inside a call (where it stops when the call returns), with
        the names of the calls left behind (none when every job ended meanwhile).
    */
    std::vector<std::string> abandonCalls();

    /** Keeps thing alive until the process ends, reachable so that leak checkers keep quiet about it. */
    static void keepForever(std::shared_ptr<void> thing);

private:
    [[noreturn]] void stopHere(std::unique_lock<std::mutex>& lock);

    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;                 // job threads in their run; guarded by mutex
    std::vector<const char*> inside; // the calls under way (one per thread inside one); guarded by mutex
    bool abandoned = false;
    std::atomic<bool> shuttingDown{false};
};
