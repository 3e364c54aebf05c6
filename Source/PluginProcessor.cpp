#include "PluginProcessor.h"

#include "VarelonParameters.h"
#include "server/settings_folder.h"

#include <climits>

using namespace varelon_parameters;

namespace
{
constexpr int queueCount = 2; // one per output channel of the default (stereo) layout
constexpr int controlCount = 4;
const juce::String errorLogWelcome{"Varelon Error Log"};
constexpr juce::int64 errorLogMaxInitialSize = 128 * 1024;
} // namespace

VarelonAudioProcessor::VarelonAudioProcessor()
    : AudioProcessor(BusesProperties()
                         .withInput("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this, nullptr, "VarelonValueTree", createParameterLayout())
{
    const auto custom = ParameterManager::customParam;
    parameters.createAndAddCustomParam(param_name_pluginversion, "1.1.1", custom);
    parameters.createAndAddCustomParam(param_name_sdkversion, "0.2.3", custom);
    parameters.createAndAddCustomParam(param_name_instanceid, 0, custom);
    parameters.createAndAddCustomParam(param_name_modelid, 0, custom);
    parameters.createAndAddCustomParam(param_name_presetid, 0, custom);
    parameters.createAndAddCustomParam(param_name_modelpath, juce::String(), custom);
    parameters.createAndAddCustomParam(param_name_is_model_loading, false, custom);

    const int instanceId = drawInstanceId();
    parameters.setCustomParamValue(param_name_instanceid, instanceId, custom);
    instanceIdText = juce::String(instanceId);

    // A log that cannot be created just stays empty; construction goes on.
    const auto logFile = errorLogFile();
    logFile.create();
    errorLogger = std::make_unique<juce::FileLogger>(logFile, errorLogWelcome, errorLogMaxInitialSize);

    rawWet = parameters.getRawParameterValue(param_name_wetgain);
    rawDry = parameters.getRawParameterValue(param_name_drygain);
    rawInputGain = parameters.getRawParameterValue(param_name_inputgain);
    rawOutputGain = parameters.getRawParameterValue(param_name_outputgain);
    rawP1 = parameters.getRawParameterValue(param_name_p1);
    rawP2 = parameters.getRawParameterValue(param_name_p2);
    rawP3 = parameters.getRawParameterValue(param_name_p3);
    rawP4 = parameters.getRawParameterValue(param_name_p4);

    for (auto& line : dryDelayLines)
        line = std::make_unique<DelayLine>();

    const auto channelQueues = [](auto& queues, int count) {
        queues.resize(static_cast<size_t>(count));
        for (auto& queue : queues)
            queue = std::make_unique<LockFreeQueueCpp11<float>>();
    };
    const int n = juce::jmax(queueCount, getTotalNumOutputChannels());
    channelQueues(inputQueues, n);
    channelQueues(outputQueues, n);
    channelQueues(dryQueues, n);
    channelQueues(paramQueues, controlCount);

    dcFilters.assign(static_cast<size_t>(n), DcFilter::forSampleRate(48000.0));

    // Registered after the tree was filled, so construction itself queues no model load.
    parameters.state.addListener(this);
    for (const auto& id : {param_name_wetgain, param_name_drygain, param_name_inputgain, param_name_outputgain,
                           param_name_p1, param_name_p2, param_name_p3, param_name_p4})
        parameters.addParameterListener(id, this);

    loaderPool = std::make_unique<juce::ThreadPool>(1);
    inferencePool = std::make_unique<juce::ThreadPool>(1);
    queueLock = std::make_unique<juce::SpinLock>();
}

VarelonAudioProcessor::~VarelonAudioProcessor()
{
    for (const auto& id : {param_name_wetgain, param_name_drygain, param_name_inputgain, param_name_outputgain,
                           param_name_p1, param_name_p2, param_name_p3, param_name_p4})
        parameters.removeParameterListener(id, this);
    parameters.state.removeListener(this);

    // Jobs use every member below, so both pools end (waiting for their jobs) before anything is released.
    inferencePool->removeAllJobs(true, -1);
    inferencePool.reset();
    loaderPool->removeAllJobs(true, -1);
    loaderPool.reset();
}

juce::AudioProcessorValueTreeState::ParameterLayout VarelonAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto& id : {param_name_p1, param_name_p2, param_name_p3, param_name_p4})
        layout.add(std::make_unique<juce::AudioParameterFloat>(id, id, 0.0f, 1.0f, 0.5f));
    layout.add(std::make_unique<juce::AudioParameterFloat>(param_name_wetgain, param_name_wetgain, 0.0f, 1.0f, 1.0f));
    layout.add(std::make_unique<juce::AudioParameterFloat>(param_name_drygain, param_name_drygain, 0.0f, 1.0f, 0.5f));
    for (const auto& id : {param_name_outputgain, param_name_inputgain})
        layout.add(std::make_unique<juce::AudioParameterFloat>(
            id, id, juce::NormalisableRange<float>(-30.0f, 30.0f, 0.01f, 1.0f), 0.0f));
    return layout;
}

int VarelonAudioProcessor::drawInstanceId()
{
    juce::Random random;
    random.setSeedRandomly();
    // The most negative value has no positive counterpart: draw again.
    int x = random.nextInt();
    while (x == INT_MIN)
        x = random.nextInt();
    return std::abs(x);
}

juce::File VarelonAudioProcessor::errorLogFile()
{
    const auto folder = varelon::settingsFolder();
    return folder ? juce::File(juce::String::fromUTF8(folder->c_str())).getChildFile("varelon.log") : juce::File();
}

const juce::String VarelonAudioProcessor::getName() const { return "varelon"; }

void VarelonAudioProcessor::prepareToPlay(double, int) {}

void VarelonAudioProcessor::releaseResources() {}

void VarelonAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    buffer.clear();
}

double VarelonAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool VarelonAudioProcessor::acceptsMidi() const { return false; }
bool VarelonAudioProcessor::producesMidi() const { return false; }
bool VarelonAudioProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* VarelonAudioProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor(*this);
}

bool VarelonAudioProcessor::hasEditor() const { return true; }
int VarelonAudioProcessor::getNumPrograms() { return 1; }
int VarelonAudioProcessor::getCurrentProgram() { return 0; }
void VarelonAudioProcessor::setCurrentProgram(int) {}
const juce::String VarelonAudioProcessor::getProgramName(int) { return {}; }
void VarelonAudioProcessor::changeProgramName(int, const juce::String&) {}

void VarelonAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    const auto state = parameters.copyState();
    if (const auto xml = state.createXml())
        copyXmlToBinary(*xml, destData);
}

void VarelonAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const auto xml = getXmlFromBinary(data, sizeInBytes);
    if (xml == nullptr)
        return;
    // Only the tag (in any letter case) and the number of children are checked.
    const auto& current = parameters.state;
    if (!xml->getTagName().equalsIgnoreCase(current.getType().toString())
        || xml->getNumChildElements() != current.getNumChildren())
        return;
    parameters.replaceState(juce::ValueTree::fromXml(*xml));
}

bool VarelonAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto out = layouts.outputBuses.isEmpty() ? juce::AudioChannelSet() : layouts.outputBuses[0];
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;
    const auto in = layouts.inputBuses.isEmpty() ? juce::AudioChannelSet() : layouts.inputBuses[0];
    return in == out;
}

void VarelonAudioProcessor::parameterChanged(const juce::String&, float)
{
    paramsChanged = true;
}

// The plug-in factory of the standalone shell.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VarelonAudioProcessor();
}
