#include "EngineTestSupport.h"

#include "VarelonParameters.h"

#include <algorithm>
#include <limits>

namespace
{
using namespace varelon_parameters;

class EngineScheduling : public EngineTest
{
protected:
    void setModelPathValue(const std::string& path)
    {
        processor->parameters.setCustomParamValue(param_name_modelpath, juce::String(path),
                                                  ParameterManager::customParam);
    }

    void sendLoadRequest() { processor->parameters.state.sendPropertyChangeMessage(ID_SETSTATE_REQUEST); }

    int loadsStarted() const
    {
        return static_cast<int>(std::count_if(loadingFlags.begin(), loadingFlags.end(),
                                              [](const juce::var& flag) { return static_cast<bool>(flag); }));
    }

    std::string firstCall()
    {
        const auto calls = processor->model->currentModule().attr("calls").toListRef();
        return calls.empty() ? std::string() : calls[0].toStringRef();
    }
};

TEST_F(EngineScheduling, ALoadAskedForBeforeTheDeviceIsPreparedWaitsForIt)
{
    // As the standalone shell starts: the saved state is restored before the device is prepared.
    setModelPathValue(save(model_fixtures::gain(1.0, 7), "gain"));
    waitForLoads();
    EXPECT_TRUE(loadingFlags.empty()) << "the model was checked at settings the app never plays";

    prepare(2000.0, 128);
    waitForLoads();
    EXPECT_EQ(firstCall(), "set 2000 128");
    EXPECT_EQ(processor->dryDelaySamples.load(), 7);
    EXPECT_EQ(loadsStarted(), 1);
}

TEST_F(EngineScheduling, NewDeviceSettingsCheckTheModelInUseBeforeItPlaysAtThem)
{
    prepare();
    loadModel(save(model_fixtures::gain(1.0, 300), "delay"));

    prepare(2000.0, 128);
    // Until the model has been checked at the new settings, it is not played at them.
    EXPECT_TRUE(processor->engineBusy.load());
    waitForLoads();

    EXPECT_EQ(firstCall(), "set 2000 128") << "the model was configured before a check at the new settings";
    EXPECT_EQ(processor->dryDelaySamples.load(), 300);
    EXPECT_FALSE(processor->engineBusy.load());
    EXPECT_EQ(processor->fadeState.load(), 2);

    // The same settings again need no new check.
    const auto loads = loadsStarted();
    prepare(2000.0, 128);
    waitForLoads();
    EXPECT_EQ(loadsStarted(), loads);
    EXPECT_FALSE(processor->engineBusy.load());
}

TEST_F(EngineScheduling, AModelRefusedAtNewDeviceSettingsIsNoLongerPlayedAndTheAppStaysUp)
{
    setParameter(param_name_wetgain, 1.0f);
    setParameter(param_name_drygain, 1.0f);
    prepare(testRate, testBlock);
    const auto crashing = model_fixtures::misbehaving("set_daw_sample_rate_and_buffer_size",
                                                      "self.block_size == " + std::to_string(2 * testBlock),
                                                      model_fixtures::Misdeed::divideInt64MinByMinusOne);
    const auto path = juce::String(save(crashing, "crashing"));
    loadModel(path.toStdString());
    ASSERT_EQ(firstCall(), "set 1000 256");

    // Configured in this process at the new block size, the model would end it.
    const auto before = errorLog();
    prepare(testRate, 2 * testBlock);
    waitForLoads();

    const auto added = errorLog().substring(before.length());
    EXPECT_TRUE(added.startsWith("error loading the model\n")) << added;
    EXPECT_TRUE(added.contains("no longer played")) << added;
    EXPECT_TRUE(added.contains("\nmodel file: " + path + "\n")) << added;
    EXPECT_FALSE(processor->engineBusy.load());
    EXPECT_EQ(processor->dryDelaySamples.load(), 0);
    // The path stays, so that a later start can try the model again.
    EXPECT_EQ(processor->parameters.getCustomParamValue(param_name_modelpath, ParameterManager::customParam)
                  .toString(),
              path);

    // As with no model: the wet signal is silent and the dry one plays.
    testing::internal::CaptureStderr();
    const int block = 2 * testBlock;
    const auto output = process(sine(6 * block), block);
    testing::internal::GetCapturedStderr();
    // A loaded machine may make a block late (silent); the others carry the dry input alone.
    int blocksWithInput = 0;
    for (int start = 2 * block; start < 6 * block; start += block)
    {
        EXPECT_LE(peak(output, 0, start, block), 0.52f);
        blocksWithInput += peak(output, 0, start, block) >= 0.48f ? 1 : 0;
    }
    EXPECT_GE(blocksWithInput, 1);
}

TEST_F(EngineScheduling, ThePagesChoiceOfAModelIsOneLoad)
{
    prepare();
    loadModel(save(model_fixtures::gain(), "first"));
    const auto second = save(model_fixtures::gain(1.0, 5), "second");
    const auto before = errorLog();
    loadingFlags.clear();

    {
        // The page sets the path, then asks for a load; here the request comes while the load started by the
        // path is under way (it waits at the model, which the test holds).
        const juce::ScopedLock holdModel(processor->model->getLock());
        setModelPathValue(second);
        waitUntil([&] { return !loadingFlags.empty(); });
        sendLoadRequest();
    }
    waitForLoads();

    EXPECT_EQ(loadingFlags, (std::vector<juce::var>{true, false}));
    // One load writes two entries: the load's and the configuration's, both empty.
    EXPECT_EQ(errorLog().substring(before.length()),
              juce::String::repeatedString(juce::newLine.getDefault(), 2));
    EXPECT_EQ(processor->dryDelaySamples.load(), 5);
}

TEST_F(EngineScheduling, AChoiceOfAnotherFileEndsTheCheckUnderWay)
{
    prepare();
    const auto endless = save(model_fixtures::endless(), "endless");
    const auto gain = save(model_fixtures::gain(1.0, 9), "gain");
    const auto before = errorLog();

    setModelPathValue(endless);
    waitUntil([&] { return !loadingFlags.empty(); });
    setModelPathValue(gain);
    waitForLoads();

    // The endless model's check was ended, not run to its time limit and refused.
    EXPECT_FALSE(errorLog().substring(before.length()).contains("error loading the model"));
    EXPECT_EQ(processor->dryDelaySamples.load(), 9);
    EXPECT_FALSE(static_cast<bool>(loadingFlags.back()));
}

TEST_F(EngineScheduling, SettingsThatPlayNothingCallNothingUntilPlayableOnesCome)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const struct
    {
        double rate;
        int block;
    } cases[] = {{0.0, 0},        {48000.0, 0}, {0.0, 512},     {-48000.0, 512},
                 {48000.0, -512}, {nan, 512},   {infinity, 512}};
    // Told apart by their latencies; each case asks for the other one while the settings play nothing.
    const std::string paths[] = {save(model_fixtures::gain(1.0, 3), "a"),
                                 save(model_fixtures::gain(1.0, 5), "b")};
    const int latencies[] = {3, 5};
    prepare();
    loadModel(paths[0]);
    settle();
    untilOnePlays(sine(testBlock));

    int inUse = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.block << " samples");
        // The block that played was the last one queued: no call into the model is under way.
        const auto calls = processor->model->currentModule().attr("calls").toListRef().size();

        prepare(c.rate, c.block);
        waitForLoads();
        const auto output = process(sine(4 * testBlock));
        EXPECT_EQ(output.getMagnitude(0, output.getNumSamples()), 0.0f);
        setModelPathValue(paths[1 - inUse]);
        sendLoadRequest();
        waitForLoads();

        EXPECT_EQ(processor->model->currentModule().attr("calls").toListRef().size(), calls)
            << "the model was called at settings that play nothing";
        EXPECT_EQ(processor->getLatencySamples(), latencies[inUse])
            << "a load ran at settings that play nothing";
        // No inference job is left to spin: the old one ends and none replaces it.
        ASSERT_NO_FATAL_FAILURE(waitUntil([&] { return processor->inferencePool->getNumJobs() == 0; }));

        // Playable settings again: the load asked for meanwhile runs at them, and its model plays.
        inUse = 1 - inUse;
        prepare();
        waitForLoads();
        EXPECT_EQ(firstCall(), "set 1000 256");
        EXPECT_EQ(processor->getLatencySamples(), latencies[inUse]);
        EXPECT_FALSE(processor->engineBusy.load());
        settle();
        untilOnePlays(sine(testBlock));
    }
}

TEST_F(EngineScheduling, ALoadUnderWayWhenTheSettingsPlayNothingWaitsForPlayableOnes)
{
    prepare();
    // Its check at the first settings hangs until the settings change and end it.
    const auto path = save(model_fixtures::misbehaving("forward_bt", "self.block_size == 256",
                                                       model_fixtures::Misdeed::loopForever),
                           "hangs-at-256");
    const auto before = errorLog();
    setModelPathValue(path);
    waitUntil([&] { return !loadingFlags.empty(); });

    prepare(0.0, 0);
    waitForLoads();
    prepare(2000.0, 128);
    waitForLoads();

    // One load, at the playable settings: its two entries, both empty.
    EXPECT_EQ(errorLog().substring(before.length()),
              juce::String::repeatedString(juce::newLine.getDefault(), 2))
        << "the model was loaded at settings that play nothing";
    EXPECT_EQ(firstCall(), "set 2000 128");
    EXPECT_FALSE(processor->engineBusy.load());
    EXPECT_FALSE(static_cast<bool>(loadingFlags.back()));
}
} // namespace
