#include "EngineTestSupport.h"

#include "ModelFile.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace
{
using EngineShutdown = EngineTest;

TEST_F(EngineShutdown, DeletingTheProcessorDuringALoadWaitsForItAndDropsItsPendingWrites)
{
    prepare(48000.0, 4096);
    // A load long enough to be under way when the processor goes.
    processor->parameters.setCustomParamValue("model_path",
                                              juce::String(save(model_fixtures::convolution(64, 63), "slow")),
                                              ParameterManager::customParam);
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (loadingFlags.empty() && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
    ASSERT_FALSE(loadingFlags.empty()) << "the load never started";

    // A write the job posted and the message thread has not run yet must find the processor gone and do
    // nothing (a write into the deleted processor would be a use after free, which sanitizer builds report).
    destroyProcessor();
    SUCCEED();
}

TEST_F(EngineShutdown, DeletingTheProcessorDuringTheCheckOfAModelThatNeverReturnsEndsTheCheck)
{
    prepare();
    // The checker would spend its whole time limit (20 s) on this model; the deletion kills it instead.
    processor->parameters.setCustomParamValue("model_path",
                                              juce::String(save(model_fixtures::endless(), "endless")),
                                              ParameterManager::customParam);
    waitUntil([&] { return !loadingFlags.empty(); });
    const auto start = std::chrono::steady_clock::now();
    destroyProcessor();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(EngineShutdown, DeletingTheProcessorDuringInferenceEndsTheJob)
{
    prepare();
    loadModel(save(model_fixtures::gain(), "gain"));
    settle();
    {
        // The block's model call waits for the test to let go of the model, then runs as the processor goes.
        const juce::ScopedLock holdModel(processor->model->getLock());
        process(silence(testBlock));
    }
    destroyProcessor();
    SUCCEED();
}

TEST_F(EngineShutdown, DeletingTheProcessorLeavesBehindAModelCallThatDoesNotReturn)
{
    processor->shutdownWaitLimit = std::chrono::milliseconds(100);
    prepare();
    // Past the check's calls and the warm-up: the model hangs while it plays.
    loadModel(save(model_fixtures::hangingFromCall(20), "hanging"));
    const auto module = processor->model->currentModule();
    auto entered = module.attr("entered").toTensor();
    auto gate = module.attr("gate").toTensor();
    while (entered.data_ptr<float>()[0] == 0.0f)
        process(silence(testBlock));

    auto* const leftBehind = processor->model.get();
    const auto logFile = settings.varelonFolder().getChildFile("varelon.log");
    ASSERT_TRUE(destroyProcessorWithoutWaitingFor([&] { gate.fill_(1.0f); }))
        << "deleting the processor waited for the model call";
    EXPECT_TRUE(logFile.loadFileAsString().contains("left running"));

    // The call returns into what was left behind and goes no further (AddressSanitizer watches).
    gate.fill_(1.0f);
    const juce::ScopedLock returned(leftBehind->getLock());
}

// Holds the loader's copy of a model file before a chunk, until released or until the processor goes.
struct HeldCopy
{
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool holding = false;
    static inline bool released = false;
    static inline std::shared_ptr<ModelCallGuard> untilShutdownOf;
    static inline int chunksAfterShutdown = 0;

    static void hold()
    {
        std::unique_lock lock(mutex);
        if (untilShutdownOf != nullptr && untilShutdownOf->isShuttingDown())
            ++chunksAfterShutdown;
        holding = true;
        changed.notify_all();
        while (!released && !(untilShutdownOf != nullptr && untilShutdownOf->isShuttingDown()))
            changed.wait_for(lock, std::chrono::milliseconds(1));
    }

    static bool isHolding()
    {
        const std::lock_guard lock(mutex);
        return holding;
    }

    static void release()
    {
        ModelFile::beforeEachChunk = nullptr;
        const std::lock_guard lock(mutex);
        released = true;
        untilShutdownOf = nullptr;
        changed.notify_all();
    }
};

class EngineShutdownDuringACopy : public EngineTest
{
protected:
    EngineShutdownDuringACopy()
    {
        {
            const std::lock_guard lock(HeldCopy::mutex);
            HeldCopy::holding = HeldCopy::released = false;
            HeldCopy::chunksAfterShutdown = 0;
        }
        ModelFile::beforeEachChunk = &HeldCopy::hold;
        prepare();
    }
    ~EngineShutdownDuringACopy() override { HeldCopy::release(); }

    void startCopy(const std::string& path)
    {
        processor->parameters.setCustomParamValue("model_path", juce::String(path),
                                                  ParameterManager::customParam);
        waitUntil(&HeldCopy::isHolding);
    }
};

TEST_F(EngineShutdownDuringACopy, DeletingTheProcessorStopsTheCopyOfAModelFile)
{
    // Sparse: chunks that cost nothing on disk.
    const auto large = models.getChildFile("large.pt").getFullPathName().toStdString();
    {
        std::ofstream create(large);
    }
    ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(4 * ModelFile::copyChunkBytes)), 0);
    // Held until the deletion asks the jobs to stop: then the copy must see the request and copy no more.
    {
        const std::lock_guard lock(HeldCopy::mutex);
        HeldCopy::untilShutdownOf = processor->modelCalls;
    }
    startCopy(large);
    destroyProcessor();
    {
        const std::lock_guard lock(HeldCopy::mutex);
        EXPECT_EQ(HeldCopy::chunksAfterShutdown, 0);
    }
    EXPECT_FALSE(errorLog().contains("left running")) << errorLog();
    EXPECT_FALSE(errorLog().contains("error loading the model")) << "a stopped copy is no refusal";
}

TEST_F(EngineShutdownDuringACopy, ACopyThatDoesNotEndInTimeIsLeftBehindAndNamedInTheLog)
{
    processor->shutdownWaitLimit = std::chrono::milliseconds(100);
    startCopy(save(model_fixtures::gain(), "gain"));
    destroyProcessor();
    const auto log = errorLog();
    EXPECT_TRUE(log.contains("the copy of the model file had not ended")) << log;
    EXPECT_TRUE(log.contains("after the processor was closed: it is left running")) << log;
    EXPECT_FALSE(log.contains("a call into the model")) << log;
    // Let go, the copy ends on the stop request on its own thread (AddressSanitizer watches that it touches
    // nothing of the deleted processor).
    HeldCopy::release();
}

TEST_F(EngineShutdown, DeletingTheProcessorRightAfterAskingForALoadIsSafe)
{
    const auto path = juce::String(save(model_fixtures::gain(), "gain"));
    processor->parameters.setCustomParamValue("model_path", path, ParameterManager::customParam);
    destroyProcessor();
    SUCCEED();
}
} // namespace
