#include "EngineTestSupport.h"

#include <dlfcn.h>
#include <string>
#include <thread>
#include <utility>

namespace
{
using EngineMathThreads = EngineTest;

int threadsInThisProcess()
{
    return juce::File("/proc/self/task").getNumberOfChildFiles(juce::File::findDirectories);
}

// The BLAS library as a fork leaves it, or as it starts when its environment asks for one thread per
// core: set to split large matrix products across a pool that the next such product starts.
void letTheBlasSplitProductsAgain()
{
    const auto setThreads =
        reinterpret_cast<void (*)(int)>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    const auto shutDownPool = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "blas_thread_shutdown_"));
    ASSERT_NE(setThreads, nullptr) << "the model runtime links OpenBLAS";
    ASSERT_NE(shutDownPool, nullptr);
    setThreads(static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
    shutDownPool();
}

} // namespace

// A product split across a pool waits for every thread of it, and on a busy machine some of them always
// wait for a core: the model's arithmetic, and the tasks it forks, must stay on the inference thread,
// whatever the library's settings were before the processor was built.
TEST_F(EngineMathThreads, AModelAddsNoThreadsToTheProcess)
{
    destroyProcessor();
    letTheBlasSplitProductsAgain();
    processor = std::make_unique<VarelonAudioProcessor>();
    // Large enough blocks for the library to split the convolution's products.
    constexpr int blockSize = 1024;
    prepare(testRate, blockSize);

    // Plays blocks until one carries the model's output, then counts.
    const auto threadsWhilePlaying = [&](const torch::jit::Module& model, const std::string& name)
    {
        loadModel(save(model, name));
        untilOnePlays(sine(blockSize));
        return threadsInThisProcess();
    };
    const int withGain = threadsWhilePlaying(model_fixtures::gain(), "gain");
    const std::pair<const char*, torch::jit::Module> models[] = {
        {"convolution", model_fixtures::convolution(16, 31)},
        {"forking", model_fixtures::forkingGain()},
    };
    for (const auto& [name, model] : models)
        EXPECT_LE(threadsWhilePlaying(model, name), withGain) << name;
}
