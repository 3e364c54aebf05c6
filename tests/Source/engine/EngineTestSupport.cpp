#include "EngineTestSupport.h"

#include "VarelonParameters.h"

#include <cmath>

namespace
{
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
    while (processor->loaderPool->getNumJobs() > 0 && juce::Time::getMillisecondCounter() < deadline)
        messages->runDispatchLoopUntil(5);
    ASSERT_EQ(processor->loaderPool->getNumJobs(), 0) << "the load did not end";
    messages->runDispatchLoopUntil(20);
}

void EngineTest::waitUntil(const std::function<bool()>& condition)
{
    auto* messages = juce::MessageManager::getInstance();
    const auto deadline = juce::Time::getMillisecondCounter() + loadTimeoutMs;
    while (!condition() && juce::Time::getMillisecondCounter() < deadline)
        messages->runDispatchLoopUntil(1);
    ASSERT_TRUE(condition()) << "waited in vain";
}

void EngineTest::destroyProcessor()
{
    processor->parameters.state.removeListener(this);
    processor.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
}

void EngineTest::setParameter(const juce::String& id, float value)
{
    auto* parameter = processor->parameters.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

juce::AudioBuffer<float> EngineTest::process(const juce::AudioBuffer<float>& input, int blockSize)
{
    auto output = input;
    juce::MidiBuffer midi;
    for (int start = 0; start < output.getNumSamples(); start += blockSize)
    {
        const int length = juce::jmin(blockSize, output.getNumSamples() - start);
        juce::AudioBuffer<float> block(output.getArrayOfWritePointers(), output.getNumChannels(), start,
                                       length);
        processor->processBlock(block, midi);
    }
    return output;
}

void EngineTest::settle()
{
    process(silence(2 * testBlock));
}

void EngineTest::expectImpulsesAtTheReportedLatency(int blockSize)
{
    constexpr int blocks = 4;
    constexpr int firstOffset = 10;
    constexpr int offsetStep = 30;
    const int latency = processor->getLatencySamples();
    ASSERT_LT(firstOffset + offsetStep * (blocks - 1) + latency, blockSize)
        << "each impulse within its block";

    auto input = silence(blocks * blockSize);
    for (int block = 0; block < blocks; ++block)
        for (int channel = 0; channel < 2; ++channel)
            input.setSample(channel, block * blockSize + firstOffset + offsetStep * block, 1.0f);
    const auto output = process(input, blockSize);

    int onTime = 0;
    for (int block = 0; block < blocks; ++block)
    {
        const int start = block * blockSize;
        if (output.getMagnitude(start, blockSize) == 0.0f)
            continue;
        ++onTime;
        const int expected = start + firstOffset + offsetStep * block + latency;
        for (int channel = 0; channel < 2; ++channel)
        {
            SCOPED_TRACE(testing::Message() << "block " << block << ", channel " << channel);
            EXPECT_NEAR(output.getSample(channel, expected), 1.5f, 0.05f);
            // Nothing else in the block but the faint tails of the high-pass.
            EXPECT_LT(peak(output, channel, start, expected - start), 0.1f);
            EXPECT_LT(peak(output, channel, expected + 1, start + blockSize - expected - 1), 0.1f);
        }
    }
    EXPECT_GE(onTime, blocks - 1);
}

juce::String EngineTest::errorLog() const
{
    return settings.varelonFolder().getChildFile("varelon.log").loadFileAsString();
}

std::vector<float> EngineTest::moduleTensor(const std::string& name, int row)
{
    const auto tensor = processor->model->currentModule().attr(name).toTensor()[row].contiguous();
    return {tensor.data_ptr<float>(), tensor.data_ptr<float>() + tensor.numel()};
}

void EngineTest::valueTreePropertyChanged(juce::ValueTree& tree, const juce::Identifier& property)
{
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
    for (auto at = printed.find(text); at != std::string::npos; at = printed.find(text, at + 1))
        ++count;
    return count;
}
