#include "OneThreadMath.h"

#include <ATen/Parallel.h>
#include <c10/core/thread_pool.h>

#include <dlfcn.h>
#include <memory>
#include <mutex>

namespace one_thread_math
{
namespace
{
// Looked up rather than linked: the BLAS behind the runtime is whichever the system chose, and only
// OpenBLAS has a pool to end.
template <typename Function> Function* blasFunction(const char* name)
{
    return reinterpret_cast<Function*>(::dlsym(RTLD_DEFAULT, name));
}

// Stands in for the runtime's inter-op pool: a forked task is done by the time fork returns, so the
// model's wait finds it complete and the call stays synchronous, with the errors a model without fork
// raises.
class CallingThreadTasks final : public c10::TaskThreadPoolBase
{
public:
    void run(std::function<void()> task) override { task(); }
    size_t size() const override { return 1; }
    size_t numAvailable() const override { return 1; }
    bool inThreadPool() const override { return false; }
};

void runForkedTasksOnTheCallingThread()
{
    // Once: the registry ends the process when a key is registered twice at the same priority. The
    // runtime builds its inter-op pool from this key at the first fork (or launch) in the process, and a
    // process forked from this one inherits the registration.
    static std::once_flag registered;
    std::call_once(registered,
                   []
                   {
                       c10::ThreadPoolRegistry()->Register(
                           "C10",
                           [](int, int, bool) -> std::shared_ptr<c10::TaskThreadPoolBase>
                           { return std::make_shared<CallingThreadTasks>(); },
                           c10::REGISTRY_PREFERRED);
                   });
}
} // namespace

void apply()
{
    // The runtime gives each thread that calls it this setting on its first parallel operation.
    at::set_num_threads(1);

    // Setting OpenBLAS to one thread only stops it from using its pool; the pool's threads stay until it
    // is shut down, and with one thread set it is never started again (not even after a fork).
    if (const auto setThreads = blasFunction<void(int)>("openblas_set_num_threads"))
        setThreads(1);
    if (const auto shutDownPool = blasFunction<int()>("blas_thread_shutdown_"))
        shutDownPool();

    runForkedTasksOnTheCallingThread();
}
} // namespace one_thread_math
