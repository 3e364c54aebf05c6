/*
 * Tests how a loaded model is prepared for playback: one configuration call with the rate and
 * block size, a reset, a bounded warm-up of forward calls and a final reset, as fixture modules
 * record them in their "calls" list. callsOf reads that record and expectedPreparation builds the
 * sequence it must equal, while the EngineModel fixture's logAddedBy isolates what one preparation
 * appended to the error log. Other cases cover which settings count as playable, failures sent to
 * the log or standard error with latency falling back, the time limit and stop request of warmUp,
 * state reset and load errors that keep the previous module.
 */
#include "EngineTestSupport.h"

#include <functional>
#include <limits>

namespace
{
using Calls = std::vector<std::string>;

// Fixture modules append the name of each call to their "calls" list attribute; this copies it out
// in order so whole sequences can be compared.
Calls callsOf(const torch::jit::Module& module)
{
    Calls calls;
    for (const auto& call : module.attr("calls").toListRef())
        calls.push_back(call.toStringRef());
    return calls;
}

// For example ("set 48000 512", 2) gives set 48000 512, reset, forward, forward, reset; zero
// forwards leaves the two resets next to each other.
Calls expectedPreparation(const std::string& configuration, int forwards)
{
    Calls calls{configuration, "reset"};
    calls.insert(calls.end(), static_cast<size_t>(forwards), "forward");
    calls.push_back("reset");
    return calls;
}

class EngineModel : public EngineTest
{
protected:
    // What one preparation added to the error log.
    juce::String logAddedBy(const std::function<void()>& action)
    {
        const auto before = errorLog();
        action();
        // Relies on the log only growing by appending, so everything past the old length is what
        // the action added.
        return errorLog().substring(before.length());
    }

    // A preparation that reports no error still appends one line break, so this is the whole
    // expected addition on success.
    const juce::String emptyEntry = juce::newLine.getDefault();
};

TEST_F(EngineModel, PreparationConfiguresResetsWarmsUpAndResetsAgain)
{
    struct Case
    {
        double rate;
        int block;
        const char* configuration;
        int forwards;
    };
    // 0.5 s of blocks, but never more than eight tensor results, and at least one however long a block
    // lasts; none at settings that play nothing.
    const Case cases[] = {
        {48000.0, 512, "set 48000 512", 8},
        {44100.9, 512, "set 44100 512", 8},
        {48000.0, 8192, "set 48000 8192", 2},
        {48000.0, 24000, "set 48000 24000", 1},
        {48000.0, 24576, "set 48000 24576", 1},
        {16000.0, 8192, "set 16000 8192", 1},
        {8000.0, 4096, "set 8000 4096", 1},
        {48000.0, 48000, "set 48000 48000", 1},
        {0.0, 512, "set 0 512", 0},
        {48000.0, 0, "set 48000 0", 0},
    };
    const auto path = save(model_fixtures::gain(), "gain");
    // At 0.5 s: 48000 × 0.5 / 512 is 46.875 blocks, cut to eight forwards; 24000 / 8192 is 2.93,
    // so two; 8000 / 8192 and 24000 / 24576 fall below one yet still give one. The rate 44100.9 is
    // recorded truncated as 44100.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.configuration);
        // Reloaded for each case so the record checked holds this case's preparation only.
        ASSERT_EQ(processor->model->load(path), "");
        const auto added = logAddedBy([&] { processor->prepareModel(c.rate, c.block, 0.5); });
        EXPECT_EQ(callsOf(processor->model->currentModule()),
                  expectedPreparation(c.configuration, c.forwards));
        // Even the zero-rate and zero-block cases, which skip the warm-up, log no error.
        EXPECT_EQ(added, emptyEntry);
    }
}

TEST(EngineModelSettings, OnlyPlayableSettingsAreWarmedUpAndAlwaysWithOneCallAtLeast)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case
    {
        double rate;
        int block;
        int calls; // 0: not playable
    };
    // A row is playable exactly when its count is positive. The 46 at 48000 Hz and 512 samples is
    // not cut to eight: the limit on tensor results applies while prepareModel runs the calls. The
    // row (1.0, 1) gives under one block and is raised to one, while 0.5 Hz, 4.0e9 Hz, NaN and
    // both infinities count as unplayable like zero and negative values.
    const Case cases[] = {
        {48000.0, 512, 46}, {48000.0, 24000, 1}, {48000.0, 24576, 1}, {16000.0, 8192, 1},
        {8000.0, 4096, 1},  {1.0, 1, 1},         {0.0, 0, 0},         {48000.0, 0, 0},
        {0.0, 512, 0},      {-48000.0, 512, 0},  {48000.0, -512, 0},  {0.5, 512, 0},
        {nan, 512, 0},      {infinity, 512, 0},  {-infinity, 512, 0}, {4.0e9, 512, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.block << " samples");
        EXPECT_EQ(model_preparation::playableSettings(c.rate, c.block), c.calls > 0);
        EXPECT_EQ(model_preparation::warmUpCallCount(c.rate, c.block, model_preparation::warmUpSeconds),
                  c.calls);
    }
}

TEST_F(EngineModel, NoneResultsAreNotCountedSoTheWholeWarmUpRuns)
{
    ASSERT_EQ(processor->model->load(save(model_fixtures::none(), "none")), "");
    processor->prepareModel(48000.0, 512, 0.5);
    // The None fixture's results are not tensors, so the limit of eight is never reached and all
    // 46 calls run.
    EXPECT_EQ(callsOf(processor->model->currentModule()), expectedPreparation("set 48000 512", 46));
}

TEST_F(EngineModel, FailuresGoToTheLogOrStandardErrorAndLatencyFallsBackToZero)
{
    struct Case
    {
        const char* name;
        std::function<torch::jit::Module()> build; // none: nothing is loaded
        const char* logStart;                      // "" : an empty entry
        const char* stderrPart;                    // "" : nothing printed
        int latency;
    };
    using namespace model_fixtures;
    // Configuration failures log an entry starting with their message; warm-up failures leave an
    // empty entry and print to standard error. Only a non-negative int latency is kept: 200000
    // comes back as 95999, while a float, None or a negative value gives 0.
    const Case cases[] = {
        {"no model loaded", nullptr, "error setting sr and buffer size of the model\n",
         "error running the model\n", 0},
        {"only forward_bt", [] { return forwardOnly(); }, "error setting sr and buffer size of the model\n",
         "", 0},
        {"configuration returns None", [] { return configurationReturningNone(); },
         "error setting sr and buffer size of the model\n", "", 0},
        {"warm-up raises", [] { return failingOnCall(1); }, "", "fixture failure on call 1", 0},
        {"warm-up returns an int", [] { return returning("7", "int"); }, "", "error running the model\n", 0},
        {"latency 256", [] { return latencyReturning("256", "int"); }, "", "", 256},
        {"latency a float", [] { return latencyReturning("2.5", "float"); }, "", "", 0},
        {"latency None", [] { return latencyReturning("None", "Optional[int]"); }, "", "", 0},
        {"latency too long", [] { return latencyReturning("200000", "int"); }, "", "", 95999},
        {"latency negative", [] { return latencyReturning("-5", "int"); }, "", "", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh processor for each case: an empty wrapper must stay empty.
        processor = std::make_unique<VarelonAudioProcessor>();
        if (c.build)
            ASSERT_EQ(processor->model->load(save(c.build(), "fixture")), "");

        // Captured only around the preparation, so the load's output is not included.
        testing::internal::CaptureStderr();
        const auto added = logAddedBy([&] { processor->prepareModel(48000.0, 512, 0.5); });
        const auto printed = testing::internal::GetCapturedStderr();

        if (std::string(c.logStart).empty())
            EXPECT_EQ(added, emptyEntry);
        else
            EXPECT_TRUE(added.startsWith(c.logStart)) << added;
        if (std::string(c.stderrPart).empty())
            EXPECT_EQ(printed, "");
        else
        {
            EXPECT_NE(printed.find(c.stderrPart), std::string::npos) << printed;
            // Whatever the cause, the printed text ends with this line: 25 characters, a newline,
            // the 23-character message and a newline.
            EXPECT_EQ(printed.substr(printed.size() - 25), "\nerror running the model\n");
        }
        EXPECT_EQ(processor->model->calc_min_delay_samples(), c.latency);
    }
}

TEST_F(EngineModel, AFailingWarmUpStopsAtOnceButStillResets)
{
    ASSERT_EQ(processor->model->load(save(model_fixtures::failingOnCall(1), "failing")), "");
    testing::internal::CaptureStderr();
    processor->prepareModel(48000.0, 512, 0.5);
    // Discarded: captured only to keep the fixture's failure output out of the test's own standard
    // error.
    testing::internal::GetCapturedStderr();
    // The failing first forward is still recorded, no second one follows, and the closing reset is
    // still made.
    EXPECT_EQ(callsOf(processor->model->currentModule()), expectedPreparation("set 48000 512", 1));
}

TEST_F(EngineModel, AWarmUpEndsAtItsTimeLimitOrWhenAskedToStop)
{
    using namespace std::chrono_literals;
    struct Case
    {
        const char* name;
        std::chrono::milliseconds timeLimit;
        bool stop;
        int forwards;
        bool inTime;
    };
    // The limit is looked at after each call: a model slower than it gets exactly one.
    const Case cases[] = {
        {"slower than the limit", 0ms, false, 1, false},
        {"within the limit", 3600s, false, 8, true},
        {"asked to stop", 3600s, true, 1, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(processor->model->load(save(model_fixtures::gain(), "gain")), "");
        // Arguments are the call count, block size, time limit and stop predicate; the result is
        // false only when the time limit ended the warm-up. With 3600 s and no stop, 46 requested
        // calls still give 8 forwards, and a stop request lets one call run and counts as in time.
        EXPECT_EQ(processor->model->warmUp(46, 512, c.timeLimit, [&] { return c.stop; }), c.inTime);
        EXPECT_EQ(processor->model->currentModule().attr("forward_count").toInt(), c.forwards);
        // Every ending, by time-out, stop or completion, finishes with a reset.
        EXPECT_EQ(callsOf(processor->model->currentModule()).back(), "reset");
    }
}

TEST_F(EngineModel, AStatefulModelIsResetWhateverThreadRanItLast)
{
    ASSERT_EQ(processor->model->load(save(model_fixtures::stateful(), "stateful")), "");
    const std::vector<c10::IValue> silentBlock{torch::zeros({2, 4}), torch::zeros({4, 4})};
    // A block run as the inference job runs it, then a preparation as a load or prepareToPlay makes it.
    processor->model->forward_bt(silentBlock);
    processor->prepareModel(48000.0, 512, 0.5);
    const auto output = processor->model->forward_bt(silentBlock).toTensor();
    // With silence in, a first value of 1.0 means no state from the earlier block survived the
    // preparation.
    EXPECT_FLOAT_EQ(output[0][0].item<float>(), 1.0f) << "reset did not clear the state";
}

TEST_F(EngineModel, ALoadFailureKeepsTheModuleAndDescribesTheError)
{
    const auto garbage = models.getChildFile("garbage.pt");
    garbage.replaceWithText("not a TorchScript archive");
    // Loaded with a latency of 12 so the kept module can be recognised after the failed load.
    ASSERT_EQ(processor->model->load(save(model_fixtures::gain(1.0, 12), "gain")), "");
    const auto error = processor->model->load(garbage.getFullPathName().toStdString());
    // rfind from position 0 can only match at the start, so this is a starts-with check.
    EXPECT_EQ(error.rfind("error loading the model\n", 0), 0u) << error;
    EXPECT_EQ(processor->model->calc_min_delay_samples(), 12);
}
} // namespace
