#include "EngineTestSupport.h"

#include "VarelonParameters.h"

#include <algorithm>
#include <cmath>

namespace
{
using namespace varelon_parameters;

class EngineAudio : public EngineTest
{
protected:
    void loadIdentity(std::int64_t latency = 0)
    {
        prepare();
        loadModel(save(model_fixtures::gain(1.0, latency), "identity"));
    }

    void setMix(float wet, float dry)
    {
        setParameter(param_name_wetgain, wet);
        setParameter(param_name_drygain, dry);
    }
};

TEST_F(EngineAudio, SilentWhileMutedDryIncluded)
{
    prepare();
    setMix(1.0f, 1.0f);
    const auto output = process(sine(4 * testBlock));
    EXPECT_EQ(output.getMagnitude(0, output.getNumSamples()), 0.0f);
    EXPECT_EQ(processor->inputQueues[0]->size(), 0u) << "nothing is queued while muted";
}

TEST_F(EngineAudio, FadesInAfterALoadAndMutesWhenTheFadeOutEnds)
{
    setMix(1.0f, 0.0f);
    loadIdentity();
    const auto fadeIn = process(sine(2 * testBlock));
    EXPECT_FALSE(processor->muted.load());
    EXPECT_LT(peak(fadeIn, 0, 0, 40), 0.1f);
    EXPECT_NEAR(peak(fadeIn, 0, testBlock, testBlock), 0.5f, 0.01f);

    // The dry signal keeps its gain through the fade-out and stops only when the engine mutes.
    setMix(1.0f, 1.0f);
    settle();
    processor->fadeState = 1;
    const auto fadeOut = process(sine(testBlock)); // 0.2 s is 200 samples: this block ends the ramp
    EXPECT_TRUE(processor->muted.load());
    EXPECT_NEAR(peak(fadeOut, 0, 0, 8), 1.0f, 0.05f) << "wet and dry";
    EXPECT_NEAR(peak(fadeOut, 0, 200, testBlock - 200), 0.5f, 0.01f) << "dry alone";
    const auto muted = process(sine(testBlock));
    EXPECT_EQ(muted.getMagnitude(0, testBlock), 0.0f);
}

TEST_F(EngineAudio, GainsAreDecibelsAndTheInputGainSkipsTheDryPath)
{
    struct Case
    {
        float inputDb, outputDb, wet, dry, expectedGain;
    };
    const Case cases[] = {
        {6.0f, 0.0f, 1.0f, 0.0f, 1.9953f},
        {0.0f, -6.0f, 1.0f, 0.0f, 0.5012f},
        {6.0f, 0.0f, 0.0f, 1.0f, 1.0f},
        {-12.0f, 6.0f, 0.0f, 0.5f, 0.9976f},
    };
    loadIdentity();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.inputDb << " dB in, " << c.outputDb << " dB out, wet " << c.wet
                                        << ", dry " << c.dry);
        setParameter(param_name_inputgain, c.inputDb);
        setParameter(param_name_outputgain, c.outputDb);
        setMix(c.wet, c.dry);
        process(sine(testBlock)); // the ramps
        const auto output = untilOnePlays(sine(testBlock));
        for (int channel = 0; channel < 2; ++channel)
            EXPECT_NEAR(peak(output, channel, 0, testBlock), 0.5f * c.expectedGain, 0.005f);
    }
}

TEST_F(EngineAudio, AnImpulseComesOutAlignedWetAndDryAfterTheModelsLatency)
{
    setMix(1.0f, 0.5f);
    loadIdentity(100);
    settle();
    expectImpulsesAtTheReportedLatency();
}

TEST_F(EngineAudio, ControlsReachTheModelSampleBySample)
{
    loadIdentity();
    const float values[] = {0.1f, 0.2f, 0.3f, 0.4f};
    for (int i = 0; i < 4; ++i)
        setParameter("p" + juce::String(i + 1), values[i]);
    process(silence(testBlock));

    // After prepareToPlay each control ramps from 0 over 0.05 s (50 samples here).
    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        const auto row = moduleTensor("last_c", i);
        ASSERT_EQ(row.size(), static_cast<size_t>(testBlock));
        EXPECT_NEAR(row[0], values[i] / 50.0f, 1.0e-6f);
        EXPECT_NEAR(row[24], values[i] * 25.0f / 50.0f, 1.0e-6f);
        EXPECT_FLOAT_EQ(row[49], values[i]);
        EXPECT_FLOAT_EQ(row[testBlock - 1], values[i]);
    }
}

TEST_F(EngineAudio, LateBlocksCostOnlyTheirOwnSilenceAndLaterBlocksKeepTheReportedLatency)
{
    struct Round
    {
        int lateBlocks;
        bool resetBeforeTheNextBlock; // new device settings while late output is still on its way
    };
    setMix(1.0f, 0.5f);
    loadIdentity(100);
    settle();
    // The last round is a stall of the model: it is given no more than it can catch up with at once.
    for (const auto round : {Round{1, false}, Round{3, true}, Round{2, false}, Round{20, false}})
    {
        SCOPED_TRACE(testing::Message() << round.lateBlocks << " late blocks");
        {
            // The inference job cannot reach the model while the test holds it: every block is late.
            const juce::ScopedLock holdModel(processor->model->getLock());
            auto input = silence(round.lateBlocks * testBlock);
            for (int block = 0; block < round.lateBlocks; ++block)
                for (int channel = 0; channel < 2; ++channel)
                    input.setSample(channel, block * testBlock + 120, 1.0f);
            const auto late = process(input);
            EXPECT_EQ(late.getMagnitude(0, late.getNumSamples()), 0.0f) << "wet and dry";
            EXPECT_LE(processor->inputQueues[0]->size(), (LateOutput::maxOwedBlocks + 1) * testBlock);
        }
        // As at a device's pace, the model has caught up before the next block comes: a block that it could
        // not take returns at once.
        waitUntil([this] { return processor->inputQueues[0]->size() == 0; });
        if (round.resetBeforeTheNextBlock)
            prepare();
        expectImpulsesAtTheReportedLatency();
    }
}

TEST_F(EngineAudio, AModelLateOnEveryBlockKeepsItsQueuesBoundedAndThenPlaysAtTheReportedLatency)
{
    // Long blocks fill the queues in few blocks (a late one waits 0.9 of 341 ms), and leave an instrumented
    // build time to move them.
    const double rate = 24000.0;
    const int block = 8192;
    setMix(1.0f, 0.5f);
    prepare(rate, block);
    loadModel(save(model_fixtures::gain(1.0, 100), "identity"));
    process(silence(3 * block), block); // past the fade-in

    const auto queues = [this]
    {
        std::vector<LockFreeQueueCpp11<float>*> all;
        for (auto* group : {&processor->inputQueues, &processor->paramQueues, &processor->outputQueues,
                            &processor->dryQueues})
            for (auto& queue : *group)
                all.push_back(queue.get());
        return all;
    }();
    std::uint64_t mostQueued = 0;
    {
        const juce::ScopedLock holdModel(processor->model->getLock());
        // More than a queue holds.
        for (int n = 0; n < 20; ++n)
        {
            const auto output = process(silence(block), block);
            ASSERT_EQ(output.getMagnitude(0, block), 0.0f);
            for (const auto* queue : queues)
                mostQueued = std::max(mostQueued, queue->size());
        }
    }
    // Never full, so nothing the model was given is lost and its output keeps its place.
    EXPECT_LT(mostQueued, LockFreeQueueCpp11<float>::queueCapacity);

    // The model catches up with what it was given; from then on every block is on time again.
    waitUntil([this] { return processor->inputQueues[0]->size() == 0; });
    expectImpulsesAtTheReportedLatency(block);
}

TEST_F(EngineAudio, EmptyMonoAndThreeChannelBlocks)
{
    setMix(0.0f, 1.0f);
    loadIdentity();

    // Three channels: silenced, and not even the fade moves.
    juce::AudioBuffer<float> three(3, testBlock);
    for (int channel = 0; channel < 3; ++channel)
        juce::FloatVectorOperations::fill(three.getWritePointer(channel), 0.5f, testBlock);
    juce::MidiBuffer midi;
    processor->processBlock(three, midi);
    EXPECT_EQ(three.getMagnitude(0, testBlock), 0.0f);
    EXPECT_TRUE(processor->muted.load());

    // No samples: the fade-in begins, nothing is queued, and the still-silent fade mutes again.
    juce::AudioBuffer<float> empty(2, 0);
    processor->processBlock(empty, midi);
    EXPECT_EQ(processor->inputQueues[0]->size(), 0u);
    EXPECT_TRUE(processor->muted.load());

    // Mono: the channel feeds both model rows and both dry lines, and receives the right-hand result.
    auto mono = silence(2 * testBlock, 1);
    for (int n = 0; n < mono.getNumSamples(); ++n)
        mono.setSample(0, n, 0.25f);
    const auto output = process(mono);
    EXPECT_FLOAT_EQ(output.getSample(0, output.getNumSamples() - 1), 0.25f);
    EXPECT_EQ(moduleTensor("last_x", 0), moduleTensor("last_x", 1));
    EXPECT_FLOAT_EQ(moduleTensor("last_x", 0).back(), 0.25f);
}

TEST_F(EngineAudio, AFailingBlockCostsOneBlockOfWetSignalAndWetStaysWithDry)
{
    setMix(1.0f, 0.5f);
    prepare();
    // 0.5 s of 256 ms blocks is one warm-up call; call 3 is the second block played.
    loadModel(save(model_fixtures::failingOnCall(3), "failing"));
    testing::internal::CaptureStderr();
    process(sine(2 * testBlock));
    // Wet and dry of later impulses still meet in one sample.
    expectImpulsesAtTheReportedLatency();
    const auto printed = testing::internal::GetCapturedStderr();

    EXPECT_NE(printed.find("fixture failure on call 3"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("fixture failure on call 4"), std::string::npos) << printed;
}

TEST_F(EngineAudio, UnreadableResultsAreSilentAndReportedOncePerJob)
{
    struct Case
    {
        const char* expression;
        const char* returnType;
        const char* report;
        size_t reports;
    };
    const Case cases[] = {
        {"x[0]", "Tensor", "is not a contiguous 2-D float32 CPU tensor", 1},
        {"x[0:1]", "Tensor", "is not a contiguous 2-D float32 CPU tensor", 1},
        {"x.double()", "Tensor", "is not a contiguous 2-D float32 CPU tensor", 1},
        {"x.t().contiguous().t()", "Tensor", "is not a contiguous 2-D float32 CPU tensor", 1},
    };
    setMix(1.0f, 0.0f);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expression);
        testing::internal::CaptureStderr();
        prepare();
        // A file of its own: writing the path already in use would load nothing.
        loadModel(save(model_fixtures::returning(c.expression, c.returnType),
                       "unreadable" + std::to_string(&c - cases)));
        const auto output = process(sine(2 * testBlock));
        const auto printed = testing::internal::GetCapturedStderr();

        EXPECT_EQ(occurrences(printed, c.report), c.reports) << printed;
        EXPECT_EQ(output.getMagnitude(0, output.getNumSamples()), 0.0f);
    }
}
} // namespace
