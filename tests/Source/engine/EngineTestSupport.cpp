/*
 * Each test gets a processor in its own settings folder, and the fixture listens to the
 * processor's parameter state so that every change of the loading flag lands in loadingFlags.
 * Loads and their results reach the test only through the JUCE message thread, so the waiting
 * helpers pump its dispatch loop until the loader pool is empty or a condition holds, within a
 * two-minute cap. Audio is run by slicing one buffer into blocks that point into it, so
 * processBlock writes the output in place. Deleting the processor removes the listener first, then
 * pumps messages so that anything the processor posted gets to run.
 */
#include "EngineTestSupport.h"

#include "VarelonParameters.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{
// A test that reaches this cap fails instead of hanging.
constexpr juce::uint32 loadTimeoutMs = 120000;
} // namespace

EngineTest::EngineTest()
    : models(settings.folder.getChildFile("test-models")),
      processor(std::make_unique<VarelonAudioProcessor>())
{
    models.createDirectory();
    processor->parameters.state.addListener(this);
}

EngineTest::~EngineTest()
{
    // destroyProcessor may already have reset the processor and removed the listener.
    if (processor != nullptr)
        processor->parameters.state.removeListener(this);
    processor.reset();
}

std::string EngineTest::save(const torch::jit::Module& module, const std::string& name)
{
    const auto path = models.getChildFile(name + ".pt").getFullPathName().toStdString();
    module.save(path);
    return path;
}

void EngineTest::prepare(double sampleRate, int blockSize)
{
    processor->setRateAndBufferSizeDetails(sampleRate, blockSize);
    processor->prepareToPlay(sampleRate, blockSize);
}

void EngineTest::loadModel(const std::string& path)
{
    processor->parameters.setCustomParamValue(varelon_parameters::param_name_modelpath, juce::String(path),
                                              ParameterManager::customParam);
    waitForLoads();
}

void EngineTest::waitForLoads()
{
    auto* messages = juce::MessageManager::getInstance();
    const auto deadline = juce::Time::getMillisecondCounter() + loadTimeoutMs;
    // Pumped in 5 ms slices, because the loader posts its results to the message thread.
    while (processor->loaderPool->getNumJobs() > 0 && juce::Time::getMillisecondCounter() < deadline)
        messages->runDispatchLoopUntil(5);
    ASSERT_EQ(processor->loaderPool->getNumJobs(), 0) << "the load did not end";
    // Once the pool is empty, the last job's posted writes may still be queued; this extra pump
    // lets them land.
    messages->runDispatchLoopUntil(20);
}

void EngineTest::waitUntil(const std::function<bool()>& condition)
{
    auto* messages = juce::MessageManager::getInstance();
    const auto deadline = juce::Time::getMillisecondCounter() + loadTimeoutMs;
    // The verdict is the last look's: a condition about processes may hold and pass again as they come and
    // go.
    bool met = condition();
    while (!met && juce::Time::getMillisecondCounter() < deadline)
    {
        messages->runDispatchLoopUntil(1);
        met = condition();
    }
    ASSERT_TRUE(met) << "waited in vain";
}

void EngineTest::destroyProcessor()
{
    // Removed before the reset, so no state change made during the deletion reaches loadingFlags.
    processor->parameters.state.removeListener(this);
    processor.reset();
    // Runs what was posted before the deletion, which now finds the processor gone.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
}

bool EngineTest::destroyProcessorWithoutWaitingFor(const std::function<void()>& release)
{
    std::mutex mutex;
    std::condition_variable deleted;
    bool done = false;
    bool released = false;
    std::thread watchdog(
        [&]
        {
            std::unique_lock lock(mutex);
            // The predicate covers a done that was set before the wait began, as well as spurious
            // wake-ups.
            if (!deleted.wait_for(lock, std::chrono::minutes(1), [&] { return done; }))
            {
                // Set under the lock and read only after the join, so the result tells whether
                // release had to be called.
                released = true;
                release();
            }
        });
    destroyProcessor();
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    deleted.notify_all();
    watchdog.join();
    return !released;
}

void EngineTest::setParameter(const juce::String& id, float value)
{
    auto* parameter = processor->parameters.getParameter(id);
    // setValueNotifyingHost takes a value in 0..1, so the plain value is first mapped into that
    // range.
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

juce::AudioBuffer<float> EngineTest::process(const juce::AudioBuffer<float>& input, int blockSize)
{
    auto output = input;
    juce::MidiBuffer midi;
    for (int start = 0; start < output.getNumSamples(); start += blockSize)
    {
        // The last block may be shorter: 600 samples in blocks of 256 run as 256, 256 and 88.
        const int length = juce::jmin(blockSize, output.getNumSamples() - start);
        // This buffer refers to the output's channel data from start onward, so processBlock
        // writes into output directly.
        juce::AudioBuffer<float> block(output.getArrayOfWritePointers(), output.getNumChannels(), start,
                                       length);
        processor->processBlock(block, midi);
    }
    return output;
}

void EngineTest::settle()
{
    // 512 samples at 1 kHz give 0.512 s, which is past the 0.2 s fade-in and the 0.05 s ramps.
    process(silence(2 * testBlock));
}

juce::AudioBuffer<float> EngineTest::untilOnePlays(const juce::AudioBuffer<float>& block)
{
    constexpr int mostBlocks = 40;
    for (int attempt = 0; attempt < mostBlocks; ++attempt)
    {
        auto output = process(block, block.getNumSamples());
        // getMagnitude without a channel checks every channel, so sound on either channel counts.
        if (output.getMagnitude(0, output.getNumSamples()) > 0.0f)
            return output;
    }
    ADD_FAILURE() << "no block played";
    return silence(block.getNumSamples());
}

void EngineTest::expectImpulsesAtTheReportedLatency(int blockSize)
{
    // Consecutive blocks hold their impulses at different offsets, so a block's output that played a block
    // later would show.
    constexpr int offsets[] = {10, 40, 70, 100};
    constexpr int wantedOnTime = 3;
    constexpr int mostBlocks = 40;
    const int latency = processor->getLatencySamples();
    // With a latency of 7, the last impulse lands at 107, which fits a 256-sample block.
    ASSERT_LT(offsets[std::size(offsets) - 1] + latency, blockSize) << "each impulse within its block";

    int onTime = 0;
    for (int block = 0; block < mostBlocks && onTime < wantedOnTime; ++block)
    {
        // Blocks cycle through the offsets 10, 40, 70, 100, 10, and so on.
        const int offset = offsets[static_cast<size_t>(block) % std::size(offsets)];
        auto input = silence(blockSize);
        for (int channel = 0; channel < 2; ++channel)
            input.setSample(channel, offset, 1.0f);
        const auto output = process(input, blockSize);
        if (output.getMagnitude(0, blockSize) == 0.0f)
            continue; // late on a loaded machine
        ++onTime;
        // Wet at gain 1 and dry at gain 0.5 coincide here, so the sample should read 1.5.
        const int expected = offset + latency;
        for (int channel = 0; channel < 2; ++channel)
        {
            SCOPED_TRACE(testing::Message() << "block " << block << ", channel " << channel);
            EXPECT_NEAR(output.getSample(channel, expected), 1.5f, 0.05f);
            // Nothing else in the block but the faint tails of the high-pass.
            EXPECT_LT(peak(output, channel, 0, expected), 0.1f);
            EXPECT_LT(peak(output, channel, expected + 1, blockSize - expected - 1), 0.1f);
        }
    }
    EXPECT_EQ(onTime, wantedOnTime);
}

juce::String EngineTest::errorLog() const
{
    return settings.varelonFolder().getChildFile("varelon.log").loadFileAsString();
}

std::vector<float> EngineTest::moduleTensor(const std::string& name, int row)
{
    // The row picks a slice along the first dimension; contiguous makes the raw pointer cover
    // numel floats in order.
    const auto tensor = processor->model->currentModule().attr(name).toTensor()[row].contiguous();
    return {tensor.data_ptr<float>(), tensor.data_ptr<float>() + tensor.numel()};
}

void EngineTest::valueTreePropertyChanged(juce::ValueTree& tree, const juce::Identifier& property)
{
    // Only "value" changes on the node of the loading parameter are recorded.
    if (property == juce::Identifier("value") &&
        tree["id"].toString() == varelon_parameters::param_name_is_model_loading)
        loadingFlags.push_back(tree["value"]);
}

juce::AudioBuffer<float> silence(int numSamples, int numChannels)
{
    juce::AudioBuffer<float> buffer(numChannels, numSamples);
    buffer.clear();
    return buffer;
}

juce::AudioBuffer<float> sine(int numSamples, float amplitude)
{
    // With a step of half pi per sample, the values run 0, a, 0, -a.
    auto buffer = silence(numSamples);
    for (int n = 0; n < numSamples; ++n)
        for (int channel = 0; channel < 2; ++channel)
            buffer.setSample(channel, n,
                             amplitude *
                                 static_cast<float>(std::sin(juce::MathConstants<double>::halfPi * n)));
    return buffer;
}

float peak(const juce::AudioBuffer<float>& buffer, int channel, int start, int length)
{
    return buffer.getMagnitude(channel, start, length);
}

size_t occurrences(const std::string& printed, const std::string& text)
{
    size_t count = 0;
    // The search resumes one past the last match, so overlapping matches count: "aa" occurs twice
    // in "aaa".
    for (auto at = printed.find(text); at != std::string::npos; at = printed.find(text, at + 1))
        ++count;
    return count;
}
