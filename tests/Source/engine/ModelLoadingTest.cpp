/*
 * Tests the processor's model loading: which parameter changes start a load, what a refused,
 * missing or unreadable path leaves in place, and how a load behaves when a newer request or a
 * device restart arrives while it is running. ModelHolder takes the model's lock on its own
 * thread, so a load stops at the model with engineBusy set, and the test can act in that window.
 * The EngineLoading fixture reads the loadingFlags, the error log, the model path parameter and
 * the processor's queue reset count. Tests call prepare first and wait for the loader's jobs to
 * finish before they check anything.
 */
#include "EngineTestSupport.h"

#include "VarelonParameters.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <sys/stat.h>
#include <thread>

namespace
{
using namespace varelon_parameters;

// Holds the model's lock on a thread of its own for as long as it lives (at most a minute), so that a load
// waits at the model with the engine busy.
class ModelHolder
{
public:
    // The constructor returns only once the thread holds the lock, so the caller can count on the
    // model being locked from then on.
    explicit ModelHolder(Varelon& model)
        : thread(
              [this, &model]
              {
                  const juce::ScopedLock hold(model.getLock());
                  held.signal();
                  // Waits for the destructor's signal, or for 60000 ms at most, so a failed test
                  // cannot hang for ever. released is set only after that wait, while the lock is
                  // still held.
                  letGo.wait(60000);
                  released = true;
              })
    {
        held.wait();
    }

    // Signals before joining, because a join that came first would wait out the whole minute.
    ~ModelHolder()
    {
        letGo.signal();
        thread.join();
    }

    // A call that blocked on the model's lock could only return after the minute ran out. By then
    // this reads true, so the tests use it to tell whether a call waited for the load.
    bool hasLetGo() const { return released; }

private:
    juce::WaitableEvent held, letGo;
    // Atomic because the holder thread writes it and the test thread reads it.
    std::atomic<bool> released{false};
    // Declared last so that the events and the flag are built before the thread that uses them
    // starts.
    std::thread thread;
};

class EngineLoading : public EngineTest
{
protected:
    // A load records true as it starts and false as it ends (see the {true, false} check below),
    // so counting the true entries gives the number of loads begun.
    int loadsStarted() const
    {
        return static_cast<int>(std::count_if(loadingFlags.begin(), loadingFlags.end(),
                                              [](const juce::var& flag) { return static_cast<bool>(flag); }));
    }

    void setModelPathValue(const juce::String& path)
    {
        processor->parameters.setCustomParamValue(param_name_modelpath, path, ParameterManager::customParam);
    }

    // The address of the module's underlying object: it tells whether the very same module is
    // still loaded, not merely an equal one.
    const void* currentModuleIdentity() const { return processor->model->currentModule()._ivalue().get(); }

    juce::String modelPathValue() const
    {
        return processor->parameters.getCustomParamValue(param_name_modelpath, ParameterManager::customParam)
            .toString();
    }

    // Takes the processor's queue lock before it reads the count.
    std::uint64_t queueResets() const
    {
        const juce::SpinLock::ScopedLockType sl(*processor->queueLock);
        return processor->queueResetCount;
    }

    // The entry that a step which succeeded adds to the error log: one platform newline.
    const juce::String emptyEntry = juce::newLine.getDefault();
};

TEST_F(EngineLoading, ALoadFlagsItselfLogsAndPublishesTheModelsLatency)
{
    prepare();
    const auto before = errorLog();
    loadModel(save(model_fixtures::gain(1.0, 300), "delay"));

    // Exactly one load started and then ended.
    EXPECT_EQ(loadingFlags, (std::vector<juce::var>{true, false}));
    // One empty entry for the load and one for the configuration.
    EXPECT_EQ(errorLog().substring(before.length()), emptyEntry + emptyEntry);
    EXPECT_EQ(processor->dryDelaySamples.load(), 300);
    EXPECT_EQ(processor->getLatencySamples(), 300);
    EXPECT_FALSE(processor->engineBusy.load());
    EXPECT_EQ(processor->fadeState.load(), 2);
    const auto calls = processor->model->currentModule().attr("calls").toListRef();
    ASSERT_FALSE(calls.empty());
    // The model's first recorded call is its configuration, with the rate and block size that
    // prepare() gave.
    EXPECT_EQ(calls[0].toStringRef(), "set 1000 256");
}

TEST_F(EngineLoading, TriggersQueueALoadOnlyForTheModelPathOrARequestOrARestore)
{
    prepare();
    const auto first = juce::String(save(model_fixtures::gain(), "first"));
    const auto second = juce::String(save(model_fixtures::gain(), "second"));
    auto& state = processor->parameters.state;
    struct Case
    {
        const char* name;
        std::function<void()> action;
        int minLoads, maxLoads;
    };
    // The cases run in order, each on the state the case before left. "the same path again"
    // expects no load only because the case before it already set that path.
    const Case cases[] = {
        {"a new path", [&] { setModelPathValue(first); }, 1, 1},
        {"the same path again", [&] { setModelPathValue(first); }, 0, 0},
        {"HOST_SETSTATE_REQUEST", [&] { state.sendPropertyChangeMessage(ID_SETSTATE_REQUEST); }, 1, 1},
        {"another property of model_path",
         [&] { state.getChildWithProperty("id", param_name_modelpath).setProperty("note", "x", nullptr); }, 1,
         1},
        {"another custom parameter",
         [&]
         { processor->parameters.setCustomParamValue(param_name_modelid, 5, ParameterManager::customParam); },
         0, 0},
        {"a restored state", [&] { processor->parameters.replaceState(state.createCopy()); }, 1, 1},
        // As the page sends it: the value, then the request, which joins the load the value started.
        {"the page's model_path event",
         [&]
         {
             setModelPathValue(second);
             processor->parameters.state.sendPropertyChangeMessage(ID_SETSTATE_REQUEST);
         },
         1, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int before = loadsStarted();
        c.action();
        waitForLoads();
        EXPECT_GE(loadsStarted() - before, c.minLoads);
        EXPECT_LE(loadsStarted() - before, c.maxLoads);
        // The last flag being false means the latest load has ended, not merely started.
        EXPECT_FALSE(static_cast<bool>(loadingFlags.back()));
    }
}

TEST_F(EngineLoading, PathsThatNameNoRegularFileChangeNothing)
{
    prepare();
    loadModel(save(model_fixtures::gain(1.0, 300), "delay"));
    const auto module = currentModuleIdentity();
    const auto log = errorLog();
    const auto flags = loadingFlags.size();
    // Reading any of the last three would block the loader for ever.
    const auto fifo = models.getChildFile("pipe.pt");
    ASSERT_EQ(mkfifo(fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto link = models.getChildFile("link.pt");
    ASSERT_TRUE(fifo.createSymbolicLink(link, true));

    // Each of these paths must start no load at all: the flag count, the log, the module and the
    // latency all stay as they were.
    const juce::String paths[] = {"",
                                  models.getChildFile("missing.pt").getFullPathName(),
                                  models.getFullPathName(),
                                  "undefined",
                                  fifo.getFullPathName(),
                                  link.getFullPathName(),
                                  "/dev/zero"};
    for (const auto& path : paths)
    {
        SCOPED_TRACE(path);
        setModelPathValue(path);
        processor->parameters.state.sendPropertyChangeMessage(ID_SETSTATE_REQUEST);
        waitForLoads();
        EXPECT_EQ(loadingFlags.size(), flags);
        EXPECT_EQ(errorLog(), log);
        EXPECT_EQ(currentModuleIdentity(), module);
        EXPECT_EQ(processor->dryDelaySamples.load(), 300);
    }
}

TEST_F(EngineLoading, ARefusedFileChangesNothingHeardAndTheStateNamesTheModelInUse)
{
    prepare();
    const auto inUse = juce::String(save(model_fixtures::gain(1.0, 300), "delay"));
    loadModel(inUse.toStdString());
    const auto module = currentModuleIdentity();

    const auto garbage = models.getChildFile("garbage.pt");
    garbage.replaceWithText("not a TorchScript archive");
    // A damaged archive that makes the runtime's own loader free an invalid pointer: only the checker
    // process may die of it (other allocators let the runtime raise instead).
    const auto damaged = models.getChildFile("damaged.pt").getFullPathName().toStdString();
    model_fixtures::saveWithRecord(model_fixtures::gain(1.0, 5), damaged, "constants.pkl", crashingConstants);

    for (const auto& path : {garbage.getFullPathName().toStdString(), damaged})
    {
        SCOPED_TRACE(path);
        // Cleared so that the {true, false} check below sees only this path's load.
        loadingFlags.clear();
        const auto before = errorLog();
        const auto resets = queueResets();

        // As the page chooses a file: the path, then the request.
        setModelPathValue(juce::String(path));
        processor->parameters.state.sendPropertyChangeMessage(ID_SETSTATE_REQUEST);
        bool silenced = false;
        // silenced is sampled at every poll until the loader pool is empty. If fadeState left 2
        // (its value after a finished load) or engineBusy was set at any single poll, the model in
        // use counts as disturbed.
        waitUntil(
            [&]
            {
                silenced = silenced || processor->fadeState.load() != 2 || processor->engineBusy.load();
                return processor->loaderPool->getNumJobs() == 0;
            });
        // The pool can empty before the load's closing flag is recorded, so this waits for both
        // flags.
        waitUntil([&] { return loadingFlags.size() == 2; });

        EXPECT_FALSE(silenced) << "the model in use was faded out or stopped";
        EXPECT_EQ(queueResets(), resets) << "the queues were emptied";
        const auto added = errorLog().substring(before.length());
        EXPECT_TRUE(added.startsWith("error loading the model\n")) << added;
        // Configuring the model in use again would add two more empty entries, as a load and its
        // configuration do in the first test.
        EXPECT_FALSE(added.endsWith(emptyEntry + emptyEntry)) << "the model in use was configured again";
        EXPECT_EQ(currentModuleIdentity(), module);
        EXPECT_EQ(processor->dryDelaySamples.load(), 300);
        EXPECT_EQ(loadingFlags, (std::vector<juce::var>{true, false}));
        // The page, the saved state and the next start name the model that plays, and nothing loads it again.
        waitUntil([&] { return modelPathValue() == inUse; });
        waitForLoads();
        EXPECT_EQ(loadingFlags.size(), 2u);
    }
}

TEST_F(EngineLoading, WithNoModelInUseAFailedLoadLeavesThePathForALaterStart)
{
    prepare();
    const auto garbage = models.getChildFile("garbage.pt");
    garbage.replaceWithText("not a TorchScript archive");
    const juce::String paths[] = {garbage.getFullPathName(),
                                  models.getChildFile("missing.pt").getFullPathName()};
    for (const auto& path : paths)
    {
        SCOPED_TRACE(path);
        const auto before = errorLog();
        loadModel(path.toStdString());

        EXPECT_EQ(modelPathValue(), path);
        EXPECT_EQ(processor->dryDelaySamples.load(), 0);
        EXPECT_FALSE(processor->engineBusy.load());
        // With no model loaded, a failed load leaves the output muted.
        EXPECT_TRUE(processor->muted.load()) << "nothing plays without a model";
        const auto added = errorLog().substring(before.length());
        EXPECT_TRUE(added.isEmpty() || added.startsWith("error loading the model\n")) << added;
    }
}

TEST_F(EngineLoading, TwoQuickLoadsEndWithTheSecondModel)
{
    prepare();
    const auto first = save(model_fixtures::gain(1.0, 111), "first");
    const auto second = save(model_fixtures::gain(1.0, 222), "second");
    // The two paths are set without waiting between them, so the first load may still be running
    // when the second request arrives. Only the second model's latency of 222 may remain.
    setModelPathValue(first);
    setModelPathValue(second);
    waitForLoads();

    EXPECT_EQ(processor->model->calc_min_delay_samples(), 222);
    EXPECT_EQ(processor->dryDelaySamples.load(), 222);
    EXPECT_FALSE(static_cast<bool>(loadingFlags.back()));
    EXPECT_FALSE(processor->engineBusy.load());
    EXPECT_EQ(processor->fadeState.load(), 2);
}

TEST_F(EngineLoading, ALoadInterruptedByANewerRequestStillConfiguresItsModel)
{
    prepare();
    loadModel(save(model_fixtures::gain(1.0, 100), "first"));
    const auto second = save(model_fixtures::gain(1.0, 300), "second");
    {
        // The load waits at the model until a newer request (a state without a model) has asked it to stop.
        const ModelHolder holder(*processor->model);
        // The load of the second model starts and then stops at the held lock.
        setModelPathValue(second);
        waitUntil([&] { return processor->engineBusy.load(); });
        // A newer request for no model at all. When the holder lets go, the waiting load must
        // still configure its model (first call "set", last "reset") rather than leave it
        // unconfigured.
        setModelPathValue("");
    }
    waitForLoads();

    const auto calls = processor->model->currentModule().attr("calls").toListRef();
    ASSERT_FALSE(calls.empty()) << "the second model was never configured";
    EXPECT_EQ(calls[0].toStringRef(), "set 1000 256");
    EXPECT_EQ(calls.back().toStringRef(), "reset");
    EXPECT_EQ(processor->dryDelaySamples.load(), 300);
    EXPECT_EQ(processor->getLatencySamples(), 300);
    EXPECT_FALSE(processor->engineBusy.load());
}

TEST_F(EngineLoading, ADeviceChangeDuringALoadLeavesTheConfigurationToTheLoad)
{
    prepare();
    const auto path = save(model_fixtures::gain(1.0, 300), "delay");
    {
        const ModelHolder holder(*processor->model);
        setModelPathValue(path);
        waitUntil([&] { return processor->engineBusy.load(); });

        // The device changes while the load waits at the model. prepare must return without that
        // lock, and the load then configures with the new 2000 Hz and 128 samples.
        prepare(2000.0, 128);
        EXPECT_FALSE(holder.hasLetGo()) << "prepareToPlay waited for the load";
        EXPECT_TRUE(processor->engineBusy.load()) << "the load still needs the engine busy";
    }
    waitForLoads();

    const auto calls = processor->model->currentModule().attr("calls").toListRef();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].toStringRef(), "set 2000 128");
    EXPECT_EQ(processor->dryDelaySamples.load(), 300);
    EXPECT_EQ(processor->getLatencySamples(), 300);
    EXPECT_FALSE(processor->engineBusy.load());
}

TEST_F(EngineLoading, DeviceRestartsDuringLoadsLeaveAConfiguredModel)
{
    prepare();
    const std::string paths[] = {save(model_fixtures::gain(1.0, 10), "a"),
                                 save(model_fixtures::gain(1.0, 20), "b")};
    // Each restart comes while a load has emptied the queues and the dry lines (ThreadSanitizer watches
    // them) and waits for the model.
    for (int i = 0; i < 3; ++i)
    {
        {
            const ModelHolder holder(*processor->model);
            // Round i loads path a, b, a in turn and restarts the device at 1000, 2000 and 3000
            // Hz. The last round therefore leaves model a (latency 10) configured with "set 3000
            // 256".
            setModelPathValue(paths[i % 2]);
            waitUntil([&] { return processor->engineBusy.load(); });
            prepare(1000.0 + 1000.0 * i, testBlock);
        }
        waitForLoads();
    }

    const auto calls = processor->model->currentModule().attr("calls").toListRef();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].toStringRef(), "set 3000 256");
    EXPECT_EQ(processor->dryDelaySamples.load(), 10);
    EXPECT_FALSE(processor->engineBusy.load());
}
} // namespace
