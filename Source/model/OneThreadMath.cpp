#include "OneThreadMath.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <dlfcn.h>
#include <string>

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

std::vector<std::string> childEnvironment(char* const* environment)
{
    // OpenBLAS reads the first two, then the OpenMP one; the OpenMP runtime reads the last.
    const std::vector<std::string> ours{"OPENBLAS_NUM_THREADS=1", "GOTO_NUM_THREADS=1", "OMP_NUM_THREADS=1"};
    const auto isOurs = [&ours](const std::string& entry)
    {
        const auto equals = entry.find('=');
        if (equals == std::string::npos)
            return false;
        const auto name = entry.substr(0, equals + 1);
        return std::any_of(ours.begin(), ours.end(),
                           [&name](const std::string& variable) { return variable.rfind(name, 0) == 0; });
    };
    std::vector<std::string> result;
    for (auto entry = environment; *entry != nullptr; ++entry)
        if (!isOurs(*entry))
            result.emplace_back(*entry);
    result.insert(result.end(), ours.begin(), ours.end());
    return result;
}
} // namespace one_thread_math
