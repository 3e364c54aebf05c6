#include "OneThreadMath.h"

#include <ATen/Parallel.h>

#include <dlfcn.h>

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
}
} // namespace one_thread_math
