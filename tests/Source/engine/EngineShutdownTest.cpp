#include "EngineTestSupport.h"

#include <chrono>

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

TEST_F(EngineShutdown, DeletingTheProcessorRightAfterAskingForALoadIsSafe)
{
    const auto path = juce::String(save(model_fixtures::gain(), "gain"));
    processor->parameters.setCustomParamValue("model_path", path, ParameterManager::customParam);
    destroyProcessor();
    SUCCEED();
}
} // namespace
