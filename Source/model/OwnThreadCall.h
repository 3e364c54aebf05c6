#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

/** Runs work on a thread of its own and waits for what it returns. Made for calls that may block for ever,
    past any signal, such as those of a file system that stopped answering (a network share or a mount whose
    server went away): the waiting thread can give up on them and move on.

    stopWaiting is asked every 10 ms. Once it says so, the stop request handed to work turns true and the
    wait lasts at most stopGrace more; work still running then is left behind: it runs on alone and what it
    returns is dropped. So work must hold nothing of the caller's (capture by value).

    Any thread but the audio thread; starts a thread and blocks until work returns or is left behind.
    Returns nullopt when work was left behind.
*/
template <typename Result>
std::optional<Result> callOnOwnThread(std::function<Result(const std::atomic<bool>& stopRequested)> work,
                                      const std::function<bool()>& stopWaiting,
                                      std::chrono::milliseconds stopGrace)
{
    // Owned together by the caller and the thread: whichever is last frees it.
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable returned;
        std::optional<Result> result; // guarded by mutex
        std::atomic<bool> stopRequested{false};
    };
    const auto shared = std::make_shared<Shared>();
    const auto run = [shared, work = std::move(work)]
    {
        auto result = work(shared->stopRequested);
        const std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
        shared->returned.notify_all();
    };
    try
    {
        std::thread(run).detach();
    }
    catch (const std::system_error&)
    {
        // No thread to spare: the call is made here, unbounded, rather than not at all.
        run();
    }

    constexpr auto pollInterval = std::chrono::milliseconds(10);
    const auto hasReturned = [&shared] { return shared->result.has_value(); };
    std::unique_lock lock(shared->mutex);
    while (!shared->returned.wait_for(lock, pollInterval, hasReturned))
    {
        if (stopWaiting())
        {
            shared->stopRequested = true;
            shared->returned.wait_for(lock, stopGrace, hasReturned);
            break;
        }
    }
    return std::move(shared->result);
}
