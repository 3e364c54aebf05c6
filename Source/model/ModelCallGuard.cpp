#include "ModelCallGuard.h"

#include <algorithm>

ModelCallGuard::Job::Job(std::shared_ptr<ModelCallGuard> g) : guard(std::move(g))
{
    std::unique_lock lock(guard->mutex);
    ++guard->running;
    if (guard->abandoned)
    {
        guard->inside.push_back("a job");
        guard->stopHere(lock);
    }
}

ModelCallGuard::Job::~Job()
{
    const std::lock_guard lock(guard->mutex);
    --guard->running;
    guard->changed.notify_all();
}

namespace
{
constexpr auto callName = "a call into the model";
} // namespace

ModelCallGuard::Call::Call(std::shared_ptr<ModelCallGuard> g) : guard(std::move(g))
{
    std::unique_lock lock(guard->mutex);
    guard->inside.push_back(callName);
    if (guard->abandoned)
        guard->stopHere(lock);
}

ModelCallGuard::Call::~Call()
{
    std::unique_lock lock(guard->mutex);
    // The processor may be gone by now: the thread must not go back to the code that called the model.
    if (guard->abandoned)
        guard->stopHere(lock);
    guard->inside.erase(std::find(guard->inside.begin(), guard->inside.end(), callName));
    guard->changed.notify_all();
}

std::vector<std::string> ModelCallGuard::abandonCalls()
{
    std::unique_lock lock(mutex);
    abandoned = true;
    // Outside a call a job only does short work that looks at isShuttingDown().
    changed.wait(lock, [this] { return static_cast<int>(inside.size()) == running; });
    return {inside.begin(), inside.end()};
}

void ModelCallGuard::stopHere(std::unique_lock<std::mutex>& lock)
{
    changed.notify_all();
    for (;;)
        changed.wait(lock);
}

void ModelCallGuard::keepForever(std::shared_ptr<void> thing)
{
    static auto* const kept = new std::vector<std::shared_ptr<void>>;
    static std::mutex keptMutex;
    const std::lock_guard lock(keptMutex);
    kept->push_back(std::move(thing));
}
