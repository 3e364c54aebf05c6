#include "InferencePriority.h"

#include <algorithm>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace
{
// Below it a thread one step lower would have no real-time priority at all.
constexpr int lowestAudioPriority = 2;

bool setRealtime(pthread_t thread, int priority)
{
    sched_param parameters{};
    parameters.sched_priority = priority;
    return pthread_setschedparam(thread, SCHED_FIFO, &parameters) == 0;
}

// Without real-time priority: a share of the core ten times that of a program at normal priority.
constexpr int fallbackNice = -10;

// What the user may set without the right to change any thread's scheduling (CAP_SYS_NICE).
int userRealtimeLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0)
        return 0;
    return static_cast<int>(
        std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(sched_get_priority_max(SCHED_FIFO))));
}

int userNiceLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0)
        return 20;
    return 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
}
} // namespace

InferencePriority::InferencePriority(std::chrono::nanoseconds runLimit)
    : limit(runLimit), inferenceThread(pthread_self()), inferenceThreadId(gettid())
{
    // The watchdog reads this thread's CPU clock; it cannot fail for a thread that runs.
    pthread_getcpuclockid(inferenceThread, &cpuClock);
    pthread_getschedparam(inferenceThread, &originalPolicy, &originalParameters);
    originalNice = getpriority(PRIO_PROCESS, static_cast<id_t>(inferenceThreadId));
}

InferencePriority::~InferencePriority()
{
    {
        const std::lock_guard lock(mutex);
        restore();
        stopping = true;
    }
    stopRequested.notify_all();
    if (watchdog.joinable())
        watchdog.join();
}

int InferencePriority::ofCallingThread() noexcept
{
    // A thread may carry the reset-on-fork flag beside its policy (sound servers set it).
    const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    sched_param parameters{};
    if ((policy != SCHED_FIFO && policy != SCHED_RR) || sched_getparam(0, &parameters) != 0)
        return 0;
    return parameters.sched_priority;
}

void InferencePriority::follow(int audioPriority)
{
    if (audioPriority == followed.load())
        return;
    const std::lock_guard lock(mutex);
    restore();
    raise(audioPriority);
    followed = audioPriority;
}

InferencePriority::Call::Call(InferencePriority& o) : owner(o)
{
    const std::lock_guard lock(owner.mutex);
    owner.inCall = true;
    owner.callStart = owner.cpuTime();
}

InferencePriority::Call::~Call()
{
    const std::lock_guard lock(owner.mutex);
    owner.inCall = false;
    // The call has returned: it ran away no further, and the next one starts at the followed priority.
    if (std::exchange(owner.demoted, false))
        owner.raise(owner.followed.load());
}

void InferencePriority::raise(int audioPriority)
{
    // The watchdog takes the audio thread's priority, the inference thread the next lower one; without the
    // right to them, the highest pair the user's limit allows.
    if (audioPriority <= 0)
        return;
    const int top = audioPriority;
    const int permitted = std::min(top, userRealtimeLimit());
    if ((startWatchdogAt(top) && setRealtime(inferenceThread, top - 1)) ||
        (startWatchdogAt(permitted) && setRealtime(inferenceThread, permitted - 1)))
    {
        raised = true;
        return;
    }
    // Still ahead of programs at normal priority, as far as the user's limit allows.
    for (const int nice : {fallbackNice, userNiceLimit()})
        if (nice < originalNice && setpriority(PRIO_PROCESS, static_cast<id_t>(inferenceThreadId), nice) == 0)
        {
            raised = true;
            return;
        }
}

bool InferencePriority::startWatchdogAt(int priority)
{
    if (priority < lowestAudioPriority)
        return false;
    if (!watchdog.joinable())
    {
        try
        {
            watchdog = std::thread([this] { watch(); });
        }
        catch (const std::system_error&)
        {
            return false;
        }
    }
    return setRealtime(watchdog.native_handle(), priority);
}

void InferencePriority::restore()
{
    if (raised)
    {
        pthread_setschedparam(inferenceThread, originalPolicy, &originalParameters);
        setpriority(PRIO_PROCESS, static_cast<id_t>(inferenceThreadId), originalNice);
    }
    raised = false;
}

std::chrono::nanoseconds InferencePriority::cpuTime() const
{
    timespec now{};
    clock_gettime(cpuClock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void InferencePriority::watch()
{
    pthread_setname_np(pthread_self(), "InferenceWatch");
    std::unique_lock lock(mutex);
    while (!stopping)
    {
        // CPU time grows no faster than the clock: a call reaches the limit no sooner than the CPU time it
        // still lacks has passed, so the watchdog sleeps that long (and as long as the limit between calls).
        auto wait = std::max<std::chrono::nanoseconds>(limit, checkPeriod);
        if (inCall && raised)
        {
            const auto used = cpuTime() - callStart;
            if (used >= limit)
            {
                restore();
                demoted = true;
            }
            else
                wait = std::max<std::chrono::nanoseconds>(limit - used, checkPeriod);
        }
        stopRequested.wait_for(lock, wait, [this] { return stopping; });
    }
}
