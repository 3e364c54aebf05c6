#include "EngineTestSupport.h"

#include "ModelFile.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{
// Stands for a file system that stopped answering: the first access through a hook of ModelFile does not
// return until the test lets it go, whatever is asked of the app meanwhile; later accesses pass.
struct UnansweredAccess
{
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline int entered = 0;
    static inline bool released = false;

    static void hang()
    {
        std::unique_lock lock(mutex);
        if (++entered > 1)
            return;
        changed.notify_all();
        changed.wait(lock, [] { return released; });
    }

    static bool isHanging()
    {
        const std::lock_guard lock(mutex);
        return entered > 0 && !released;
    }

    static void release()
    {
        ModelFile::beforeLookUp = nullptr;
        ModelFile::beforeEachChunk = nullptr;
        const std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

enum class Access
{
    lookUp,
    copy
};

class EngineUnansweringFileSystem : public EngineTest
{
protected:
    EngineUnansweringFileSystem()
    {
        const std::lock_guard lock(UnansweredAccess::mutex);
        UnansweredAccess::entered = 0;
        UnansweredAccess::released = false;
    }
    // A call still held by then runs on into a file that is gone, and its result is dropped.
    ~EngineUnansweringFileSystem() override { UnansweredAccess::release(); }

    // Chooses a model whose access never returns, and waits until the loader is in it.
    void chooseOnADeadDisk(Access access)
    {
        prepare();
        (access == Access::lookUp ? ModelFile::beforeLookUp : ModelFile::beforeEachChunk) =
            &UnansweredAccess::hang;
        processor->parameters.setCustomParamValue(
            "model_path", juce::String(save(model_fixtures::gain(3.0), "on-a-dead-disk")),
            ParameterManager::customParam);
        waitUntil(&UnansweredAccess::isHanging);
    }

    void expectALaterChoiceOnAWorkingDiskToLoadAndPlay()
    {
        loadModel(save(model_fixtures::gain(0.5), "working"));
        if (HasFatalFailure())
            return;
        EXPECT_EQ(processor->model->currentModule().attr("gain").toDouble(), 0.5);
        settle();
        untilOnePlays(sine(testBlock));
        EXPECT_TRUE(UnansweredAccess::isHanging()) << "the access returned: the test shows nothing";
    }
};

TEST_F(EngineUnansweringFileSystem, ALaterChoiceLoadsAndPlaysWhileALookUpNeverReturns)
{
    chooseOnADeadDisk(Access::lookUp);
    expectALaterChoiceOnAWorkingDiskToLoadAndPlay();
}

TEST_F(EngineUnansweringFileSystem, ALaterChoiceLoadsAndPlaysWhileAReadOfTheCopyNeverReturns)
{
    chooseOnADeadDisk(Access::copy);
    expectALaterChoiceOnAWorkingDiskToLoadAndPlay();
}

TEST_F(EngineUnansweringFileSystem, DeletingTheProcessorLeavesALookUpThatNeverReturnsBehindAndNamesIt)
{
    chooseOnADeadDisk(Access::lookUp);

    // (A read of the copy that never returns: EngineShutdownDuringACopy.)
    ASSERT_TRUE(destroyProcessorWithoutWaitingFor([] { UnansweredAccess::release(); }))
        << "deleting the processor waited for the look-up";
    const auto log = errorLog();
    EXPECT_TRUE(log.contains("the look-up of the model file had not ended")) << log;
    EXPECT_TRUE(log.contains("after the processor was closed: it is left running")) << log;
}
} // namespace
