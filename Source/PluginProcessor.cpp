#include "PluginProcessor.h"

#include "BackgroundProcess.h"
#include "EngineUpdater.h"
#include "InferencePriority.h"
#include "ModelCheckService.h"
#include "ModelFile.h"
#include "PluginEditor.h"
#include "RestoredTree.h"
#include "SavedStateText.h"
#include "Varelon.h"
#include "VarelonParameters.h"
#include "server/settings_folder.h"
#include "server_lib/ui_server.h"

#include <iostream>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace varelon_parameters;

namespace
{
constexpr int queueCount = 2; // one per output channel of the default (stereo) layout
constexpr int controlCount = 4;
const juce::String errorLogWelcome{"Varelon Error Log"};
constexpr juce::int64 errorLogMaxInitialSize = 128 * 1024;

constexpr double parameterRampSeconds = 0.05;
constexpr double fadeRampSeconds = 0.2;
constexpr double waitFractionOfBlock = 0.9;
// Short enough to take the output within a few hundredths of the shortest block.
constexpr auto pollNap = std::chrono::microseconds(20);
constexpr float mutedFadeLevel = 1.0e-7f;
constexpr float silentDecibels = -100.0f;
constexpr int jobStopTimeoutMs = 100;

// The host parameters whose changes the audio thread picks up, in the order they are registered.
const juce::String listenedParameterIds[]{param_name_wetgain, param_name_drygain, param_name_inputgain,
                                          param_name_outputgain, param_name_p1,     param_name_p2,
                                          param_name_p3,         param_name_p4};

// The model's part of a preparation: touches nothing but the wrapper, as a thread in a model call must.
model_preparation::Preparation prepareWrapper(Varelon& wrapper, double sampleRate, int blockSize,
                                              double warmUpSeconds, const std::shared_ptr<ModelCallGuard>& calls)
{
    return wrapper.prepare(sampleRate, blockSize, warmUpSeconds, [calls] { return calls->isShuttingDown(); });
}

void logPreparation(juce::FileLogger& log, const model_preparation::Preparation& done)
{
    const auto& entry = done.configurationEntry;
    log.logMessage(juce::String::fromUTF8(entry.data(), static_cast<int>(entry.size())));
    if (!done.warmUp.inTime)
        log.logMessage("the model is too slow for real time: its warm-up was cut short after " +
                       juce::String(model_preparation::warmUpTimeLimit.count()) + " s");
}

// Once a model call is left behind at exit, the runtime's teardown would meet the thread still in it: the
// standalone app, whose settings are saved by then, ends without it.
void endProcessAtExit()
{
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit([] { std::_Exit(EXIT_SUCCESS); }); });
}

float gainFromDecibels(std::atomic<float>* decibels)
{
    return juce::Decibels::decibelsToGain(decibels->load(), silentDecibels);
}

// Marks a block of processBlock as under way for as long as it lives.
struct BlockInProgress
{
    explicit BlockInProgress(std::atomic<int>& counter) : count(counter) { ++count; }
    ~BlockInProgress() { --count; }
    std::atomic<int>& count;
};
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

    startUiServer();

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

    const auto channelQueues = [](auto& queues, int count)
    {
        queues.resize(static_cast<size_t>(count));
        for (auto& queue : queues)
            queue = std::make_unique<LockFreeQueueCpp11<float>>();
    };
    const int n = juce::jmax(queueCount, getTotalNumOutputChannels());
    channelQueues(inputQueues, n);
    channelQueues(outputQueues, n);
    channelQueues(dryQueues, n);
    channelQueues(paramQueues, controlCount);

    model = std::make_unique<Varelon>();
    modelCheckService = std::make_unique<ModelCheckService>();

    dcFilters.assign(static_cast<size_t>(n), DcFilter::forSampleRate(48000.0));

    // Registered after the tree was filled, so construction itself queues no model load.
    parameters.state.addListener(this);
    for (const auto& id : listenedParameterIds)
        parameters.addParameterListener(id, this);

    loaderPool = std::make_unique<juce::ThreadPool>(1);
    inferencePool = std::make_unique<juce::ThreadPool>(1);
    queueLock = std::make_unique<juce::SpinLock>();
}

VarelonAudioProcessor::~VarelonAudioProcessor()
{
    // First: a load under way stops its model check, fade-out wait and warm-up on it.
    modelCalls->beginShutdown();
    if (uiStopServer() == -1)
        std::cout << "server failed to stop correctly" << std::endl;

    for (const auto& id : listenedParameterIds)
        parameters.removeParameterListener(id, this);
    parameters.state.removeListener(this);

    // Jobs use every member below, so both pools end (or are left behind) before anything is released.
    endJobs();
}

void VarelonAudioProcessor::endJobs()
{
    const auto deadline = std::chrono::steady_clock::now() + shutdownWaitLimit;
    const auto msLeft = [&deadline]
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(juce::jmax<std::int64_t>(0, left.count()));
    };
    const bool inferenceEnded = inferencePool->removeAllJobs(true, msLeft());
    const bool loaderEnded = loaderPool->removeAllJobs(true, msLeft());
    if (inferenceEnded && loaderEnded)
    {
        inferencePool.reset();
        loaderPool.reset();
        return;
    }

    // A model call that has not ended by now may never end. Its thread stops for good when it does (it would
    // otherwise come back to members freed below), and what it holds stays for the rest of the process: its
    // pool with the job, and the model wrapper.
    const auto leftBehind = modelCalls->abandonCalls();
    for (auto* pool : {&inferencePool, &loaderPool})
    {
        if ((*pool)->getNumJobs() == 0)
            pool->reset();
        else
            ModelCallGuard::keepForever(std::shared_ptr<juce::ThreadPool>(std::move(*pool)));
    }
    ModelCallGuard::keepForever(std::shared_ptr<Varelon>(std::move(model)));
    for (const auto& what : leftBehind)
        noteLeftRunning(what, shutdownWaitLimit);
    if (wrapperType == wrapperType_Standalone)
        endProcessAtExit();
}

void VarelonAudioProcessor::noteLeftRunning(const juce::String& what, std::chrono::milliseconds waited)
{
    // Says what was waited for, so that a slow disk is not taken for a model that hangs.
    const auto note = what + " had not ended " + juce::String(waited.count()) +
                      " ms after the processor was closed: it is left running";
    errorLogger->logMessage(note);
    std::cerr << note << std::endl;
}

juce::AudioProcessorValueTreeState::ParameterLayout VarelonAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto& id : {param_name_p1, param_name_p2, param_name_p3, param_name_p4})
        layout.add(std::make_unique<juce::AudioParameterFloat>(id, id, 0.0f, 1.0f, 0.5f));
    layout.add(std::make_unique<juce::AudioParameterFloat>(param_name_wetgain, param_name_wetgain, 0.0f, 1.0f,
                                                           1.0f));
    layout.add(std::make_unique<juce::AudioParameterFloat>(param_name_drygain, param_name_drygain, 0.0f, 1.0f,
                                                           0.5f));
    for (const auto& id : {param_name_outputgain, param_name_inputgain})
        layout.add(std::make_unique<juce::AudioParameterFloat>(
            id, id, juce::NormalisableRange<float>(-30.0f, 30.0f, 0.01f, 1.0f), 0.0f));
    return layout;
}

void VarelonAudioProcessor::startUiServer()
{
    // The static web UI lies two folders above the executable, in Resources/public (the build puts it there).
    publicDirPath = juce::File::getSpecialLocation(juce::File::currentExecutableFile)
                        .getParentDirectory()
                        .getParentDirectory()
                        .getFullPathName()
                    + "/Resources/public";
    const UiServerText path{publicDirPath.toRawUTF8(), static_cast<int64_t>(publicDirPath.getNumBytesAsUTF8())};
    if (uiLoadServer(path) == -1)
        return;
    if (const auto port = uiStartServer(); port != -1)
        serverPort = static_cast<int>(port);
}

juce::String VarelonAudioProcessor::getConnectedPort() const
{
    return juce::String(serverPort) + "/?id=" + instanceIdText + "&v=1.1.1";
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
    return folder ? juce::File(juce::String::fromUTF8(folder->c_str())).getChildFile("varelon.log")
                  : juce::File();
}

const juce::String VarelonAudioProcessor::getName() const
{
    return "varelon";
}

void VarelonAudioProcessor::prepareToPlay(double sampleRate, int samplesPerBlock)
{
    // Settings that play nothing (a rate or block size of 0, say) leave the engine silent, with no inference
    // job, until a device is prepared with playable ones.
    const bool playable = model_preparation::playableSettings(sampleRate, samplesPerBlock);
    if (playable)
    {
        const auto parameterRampSteps = static_cast<int>(std::floor(parameterRampSeconds * sampleRate));
        for (auto* ramp : {&smoothedWet, &smoothedDry, &smoothedInputGain, &smoothedOutputGain, &smoothedP1,
                           &smoothedP2, &smoothedP3, &smoothedP4})
            ramp->reset(parameterRampSteps);
        smoothedFade.reset(static_cast<int>(std::floor(fadeRampSeconds * sampleRate)));
    }

    clearDryPath();
    // Every filter, also those of channels a mono layout leaves unused.
    if (playable)
        for (auto& filter : dcFilters)
            filter.setSampleRate(sampleRate);

    const juce::ScopedLock sl(engineLock);
    preparedSampleRate = sampleRate;
    preparedBlockSize = samplesPerBlock;
    ++deviceGeneration;
    startAwaitedLoad();
    settleDeviceChange();
    inferencePool->removeAllJobs(true, jobStopTimeoutMs);
    if (playable)
        inferencePool->addJob(new BackgroundProcess(*this, inputQueues, outputQueues, paramQueues, queueLock,
                                                    sampleRate, samplesPerBlock),
                              true);
}

void VarelonAudioProcessor::clearDryPath()
{
    // A load job may be resetting the queues and dry lines at the same time.
    const juce::ScopedLock oneAtATime(resetLock);
    const juce::SpinLock::ScopedLockType sl(*queueLock);
    for (auto& line : dryDelayLines)
        line->clear();
    for (auto& queue : dryQueues)
        queue->clear();
}

void VarelonAudioProcessor::releaseResources() {}

void VarelonAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Counted before the flags are read, so a reset that starts later waits for this block.
    const BlockInProgress inProgress(blocksInProgress);
    const auto startTicks = juce::Time::getHighResolutionTicks();
    const juce::ScopedNoDenormals noDenormals;
    noteAudioThreadPriority();

    const int numSamples = buffer.getNumSamples();
    for (int channel = getTotalNumInputChannels();
         channel < juce::jmin(getTotalNumOutputChannels(), buffer.getNumChannels()); ++channel)
        buffer.clear(channel, 0, numSamples);

    const int numChannels = buffer.getNumChannels();
    if (numChannels != 1 && numChannels != 2)
    {
        buffer.clear();
        return;
    }
    float* left = buffer.getWritePointer(0);
    float* right = buffer.getWritePointer(numChannels - 1);

    const int fade = fadeState;
    if (fade == 1)
        smoothedFade.setTargetValue(0.0f);
    else if (fade == 2)
    {
        smoothedFade.setTargetValue(1.0f);
        muted = false;
    }

    if (muted || engineBusy || queuesResetting)
    {
        buffer.clear();
        return;
    }

    // A reset has emptied the queues: the output of earlier late blocks will never arrive.
    if (const std::uint64_t resets = queueResetCount; resets != resetsSeen)
    {
        resetsSeen = resets;
        lateOutput.forget();
    }

    if (paramsChanged.exchange(false))
        takeParameterTargets();
    // What has come of late blocks' output goes first. A model more than a couple of blocks behind gets no
    // input until it has caught up, so a stall of the model costs little more silence than its own length.
    lateOutput.dropArrived(outputQueues);
    const bool feedModel = lateOutput.hasRoomFor(static_cast<std::uint64_t>(numSamples));
    queueBlock(left, right, numSamples, feedModel);
    const bool underrun = !feedModel || !waitForOutput(numSamples, startTicks);
    if (underrun)
    {
        // A late block costs its own silence and nothing more: its dry samples go now and its output when
        // it arrives, so the next block plays at the reported latency again, wet and dry aligned.
        for (std::size_t channel = 0; channel < LateOutput::channels; ++channel)
        {
            dropDry(channel, numSamples);
            if (feedModel)
                lateOutput.owe(channel, static_cast<std::uint64_t>(numSamples));
        }
    }
    mixOutput(left, right, numSamples, underrun);

    if (smoothedFade.getCurrentValue() < mutedFadeLevel)
        muted = true;
}

void VarelonAudioProcessor::noteAudioThreadPriority()
{
    // Looked up again after each device start and by each new calling thread only: two system calls that
    // never block.
    const std::uint64_t generation = deviceGeneration;
    const auto caller = std::this_thread::get_id();
    if (generation == priorityGeneration && caller == priorityThread)
        return;
    priorityGeneration = generation;
    priorityThread = caller;
    audioThreadPriority = InferencePriority::ofCallingThread();
}

void VarelonAudioProcessor::takeParameterTargets()
{
    smoothedInputGain.setTargetValue(gainFromDecibels(rawInputGain));
    smoothedOutputGain.setTargetValue(gainFromDecibels(rawOutputGain));
    smoothedWet.setTargetValue(*rawWet);
    smoothedDry.setTargetValue(*rawDry);
    smoothedP1.setTargetValue(*rawP1);
    smoothedP2.setTargetValue(*rawP2);
    smoothedP3.setTargetValue(*rawP3);
    smoothedP4.setTargetValue(*rawP4);
}

void VarelonAudioProcessor::queueBlock(const float* left, const float* right, int numSamples, bool feedModel)
{
    // All four controls of a block are queued before its input: the inference job waits for the input.
    if (feedModel)
        for (int n = 0; n < numSamples; ++n)
        {
            paramQueues[0]->tryEnqueue(smoothedP1.getNextValue());
            paramQueues[1]->tryEnqueue(smoothedP2.getNextValue());
            paramQueues[2]->tryEnqueue(smoothedP3.getNextValue());
            paramQueues[3]->tryEnqueue(smoothedP4.getNextValue());
        }
    else
        for (auto* ramp : {&smoothedP1, &smoothedP2, &smoothedP3, &smoothedP4})
            ramp->skip(numSamples);

    // The dry gain acts before the delay; the input gain never reaches the dry path.
    const auto delay = static_cast<float>(dryDelaySamples.load());
    for (int n = 0; n < numSamples; ++n)
    {
        const float gain = smoothedDry.getNextValue();
        dryQueues[0]->tryEnqueue(dryDelayLines[0]->processSample(left[n] * gain, delay));
        dryQueues[1]->tryEnqueue(dryDelayLines[1]->processSample(right[n] * gain, delay));
    }

    if (!feedModel)
    {
        smoothedInputGain.skip(numSamples);
        return;
    }
    for (int n = 0; n < numSamples; ++n)
    {
        const float gain = smoothedInputGain.getNextValue();
        inputQueues[0]->tryEnqueue(left[n] * gain);
        inputQueues[1]->tryEnqueue(right[n] * gain);
    }
}

bool VarelonAudioProcessor::waitForOutput(int numSamples, juce::int64 startTicks)
{
    const auto required = static_cast<std::uint64_t>(numSamples);
    // The output of earlier late blocks comes first; it is dropped as it arrives.
    const auto ready = [&]
    {
        return lateOutput.dropArrived(outputQueues) && outputQueues[0]->size() >= required &&
               outputQueues[1]->size() >= required;
    };
    const double sampleRate = getSampleRate();
    const double waitSeconds = sampleRate > 0.0 ? numSamples / sampleRate * waitFractionOfBlock : 0.0;
    const auto deadline =
        startTicks + static_cast<juce::int64>(
                         waitSeconds * static_cast<double>(juce::Time::getHighResolutionTicksPerSecond()));
    // Polls with short naps, not a spin: a real-time audio thread that spins keeps the inference thread off
    // its core until the deadline whenever the two share one, and that block is late.
    while (!ready() && juce::Time::getHighResolutionTicks() < deadline)
        std::this_thread::sleep_for(pollNap);
    return ready();
}

void VarelonAudioProcessor::dropDry(std::size_t channel, int numSamples)
{
    float dropped = 0.0f;
    for (int n = 0; n < numSamples && dryQueues[channel]->tryDequeue(dropped); ++n)
    {
    }
}

void VarelonAudioProcessor::mixOutput(float* left, float* right, int numSamples, bool underrun)
{
    const auto channelOutput = [this](size_t channel, float wet, float fade)
    {
        float value = 0.0f;
        if (!outputQueues[channel]->tryDequeue(value))
        {
            // Counted but not yet readable: a late sample like any other, dropped with its dry sample.
            dropDry(channel, 1);
            lateOutput.owe(channel, 1);
            return 0.0f;
        }
        // Only the wet signal carries the fade and passes the high-pass.
        float y = dcFilters[channel].processSample(value * wet * fade);
        float dry = 0.0f;
        if (dryQueues[channel]->tryDequeue(dry))
            y = dry + y;
        return y;
    };

    for (int n = 0; n < numSamples; ++n)
    {
        const float wet = smoothedWet.getNextValue();
        const float fade = smoothedFade.getNextValue();
        const float output = smoothedOutputGain.getNextValue();
        if (underrun)
        {
            left[n] = right[n] = 0.0f;
            continue;
        }
        const float yLeft = channelOutput(0, wet, fade);
        const float yRight = channelOutput(1, wet, fade);
        // A mono buffer has left == right: it receives the right-hand result.
        left[n] = yLeft * output;
        right[n] = yRight * output;
    }
}

double VarelonAudioProcessor::getTailLengthSeconds() const
{
    return 0.0;
}
bool VarelonAudioProcessor::acceptsMidi() const
{
    return false;
}
bool VarelonAudioProcessor::producesMidi() const
{
    return false;
}
bool VarelonAudioProcessor::isMidiEffect() const
{
    return false;
}

juce::AudioProcessorEditor* VarelonAudioProcessor::createEditor()
{
    return new VarelonAudioProcessorEditor(*this, parameters);
}

bool VarelonAudioProcessor::hasEditor() const
{
    return true;
}
int VarelonAudioProcessor::getNumPrograms()
{
    return 1;
}
int VarelonAudioProcessor::getCurrentProgram()
{
    return 0;
}
void VarelonAudioProcessor::setCurrentProgram(int) {}
const juce::String VarelonAudioProcessor::getProgramName(int)
{
    return {};
}
void VarelonAudioProcessor::changeProgramName(int, const juce::String&) {}

void VarelonAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    const auto state = parameters.copyState();
    if (const auto xml = state.createXml())
        copyXmlToBinary(*xml, destData);
}

void VarelonAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    // States are files that users share: the framework's parser only sees text shaped like our own.
    const auto text = savedStateText(data, sizeInBytes);
    if (!isFlatStateXml(text))
        return;
    const auto xml = juce::parseXML(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
    if (xml == nullptr)
        return;
    // The tag (in any letter case) and the number of children; withOwnChildren picks the children.
    const auto& current = parameters.state;
    if (!xml->getTagName().equalsIgnoreCase(current.getType().toString()) ||
        xml->getNumChildElements() != current.getNumChildren())
        return;
    parameters.replaceState(withOwnChildren(juce::ValueTree::fromXml(*xml), parameters.copyState()));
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

void VarelonAudioProcessor::valueTreePropertyChanged(juce::ValueTree& tree, const juce::Identifier& property)
{
    if (!restoringModelPath && asksForModelLoad(tree, property))
        updateEngine(currentModelPath().toStdString());
}

void VarelonAudioProcessor::valueTreeRedirected(juce::ValueTree&)
{
    updateEngine(currentModelPath().toStdString());
}

juce::String VarelonAudioProcessor::currentModelPath()
{
    return modelPathText(parameters.getCustomParamValue(param_name_modelpath, ParameterManager::customParam));
}

void VarelonAudioProcessor::updateEngine(std::string path)
{
    const juce::ScopedLock sl(engineLock);
    if (loaderPool == nullptr || isShuttingDown())
        return;
    // Until the device is prepared with playable settings, those the check must use are unknown.
    if (!devicePlayable())
    {
        loadAwaitingDevice = std::move(path);
        return;
    }
    // The page sends the path and then asks for a load: one choice, one load.
    if (scheduledLoad.underWay && !scheduledLoad.ofModelInUse && scheduledLoad.path == path)
        return;
    scheduleLoad(std::move(path), nullptr);
}

void VarelonAudioProcessor::scheduleLoad(std::string path, std::shared_ptr<ModelFile> fileInUse)
{
    // Only a waiting job is removed; a running one is asked to stop, which ends its check at once, and the
    // new job runs as soon as it has.
    loaderPool->removeAllJobs(true, 0);
    const auto stamp = ++loadStamps;
    if (fileInUse == nullptr)
        latestRequestedLoad = stamp;
    scheduledLoad = {path, stamp, fileInUse != nullptr, true};
    loaderPool->addJob(new UpdateEngineJob(*this, std::move(path), stamp, std::move(fileInUse)), true);
}

bool VarelonAudioProcessor::devicePlayable() const
{
    return model_preparation::playableSettings(preparedSampleRate, preparedBlockSize);
}

void VarelonAudioProcessor::startAwaitedLoad()
{
    if (!loadAwaitingDevice.has_value() || !devicePlayable() || isShuttingDown())
        return;
    auto path = std::move(*loadAwaitingDevice);
    loadAwaitingDevice.reset();
    scheduleLoad(std::move(path), nullptr);
}

void VarelonAudioProcessor::awaitDevice(const std::string& path, std::uint64_t loadStamp)
{
    const juce::ScopedLock sl(engineLock);
    // A newer request, queued or waiting too, replaces this one.
    if (loadStamp == latestRequestedLoad && !loadAwaitingDevice.has_value())
        loadAwaitingDevice = path;
}

bool VarelonAudioProcessor::modelFitsDevice() const
{
    return modelInUse.file == nullptr ||
           (modelInUse.sampleRate == preparedSampleRate && modelInUse.blockSize == preparedBlockSize);
}

void VarelonAudioProcessor::settleDeviceChange()
{
    const bool playable = devicePlayable();
    if (playable && modelFitsDevice())
    {
        if (silentForDeviceChange)
            endEngineBusy();
        silentForDeviceChange = false;
        return;
    }
    // The model in use was checked and configured at other settings: silence until it is checked at these.
    // Settings that play nothing are silent until the next preparation, and nothing is checked at them.
    if (!silentForDeviceChange)
        beginEngineBusy();
    silentForDeviceChange = true;
    // A load under way settles this again when it ends.
    if (playable && !scheduledLoad.underWay && !isShuttingDown())
        scheduleLoad(modelInUse.path, modelInUse.file);
}

void VarelonAudioProcessor::loadEnded(std::uint64_t loadStamp)
{
    const juce::ScopedLock sl(engineLock);
    if (loadStamp == scheduledLoad.stamp)
        scheduledLoad.underWay = false;
    // The load may have put itself aside for settings that were replaced by playable ones meanwhile.
    startAwaitedLoad();
    settleDeviceChange();
}

VarelonAudioProcessor::DeviceSettings VarelonAudioProcessor::deviceSettings() const
{
    const juce::ScopedLock sl(engineLock);
    return {preparedSampleRate, preparedBlockSize, deviceGeneration};
}

void VarelonAudioProcessor::resetQueues()
{
    const juce::ScopedLock oneAtATime(resetLock);
    queuesResetting = true;
    // A block that read the flags before they were set still uses the queues: let it end first.
    while (blocksInProgress.load() != 0)
        std::this_thread::yield();
    {
        const juce::SpinLock::ScopedLockType sl(*queueLock);
        ++queueResetCount;
        for (auto& queue : inputQueues)
            queue->clear();
        for (auto& queue : outputQueues)
            queue->clear();
        for (size_t i = 0; i < dryQueues.size(); ++i)
        {
            dryQueues[i]->clear();
            if (i < std::size(dryDelayLines))
                dryDelayLines[i]->clear();
        }
        for (auto& queue : paramQueues)
            queue->clear();
        // The high-pass would otherwise ring on with what the previous model left in it.
        for (auto& filter : dcFilters)
            filter.clear();
    }
    queuesResetting = false;
}

void VarelonAudioProcessor::prepareModel(double sampleRate, int blockSize, double warmUpSeconds)
{
    auto& wrapper = *model;
    model_preparation::Preparation done;
    {
        const ModelCallGuard::Call call(modelCalls);
        done = prepareWrapper(wrapper, sampleRate, blockSize, warmUpSeconds, modelCalls);
    }
    logPreparation(*errorLogger, done);
}

std::string VarelonAudioProcessor::loadModelFile(const ModelFile& file)
{
    auto& wrapper = *model;
    const auto path = file.procPath();
    const ModelCallGuard::Call call(modelCalls);
    return wrapper.load(path);
}

void VarelonAudioProcessor::configureLoadedModel(std::shared_ptr<ModelFile> file, const std::string& path,
                                                 const DeviceSettings& settings)
{
    auto& wrapper = *model;
    model_preparation::Preparation done;
    int latency = 0;
    {
        const ModelCallGuard::Call call(modelCalls);
        const juce::ScopedLock modelLock(wrapper.getLock());
        done =
            prepareWrapper(wrapper, settings.sampleRate, settings.blockSize, model_preparation::warmUpSeconds, modelCalls);
        latency = wrapper.calc_min_delay_samples();
    }
    logPreparation(*errorLogger, done);
    publishLatency(latency);
    const juce::ScopedLock sl(engineLock);
    modelInUse = {std::move(file), path, settings.sampleRate, settings.blockSize};
}

void VarelonAudioProcessor::dropModelInUse(const std::shared_ptr<ModelFile>& file)
{
    {
        const juce::ScopedLock sl(engineLock);
        if (modelInUse.file != file)
            return;
        modelInUse = {};
    }
    auto& wrapper = *model;
    {
        const ModelCallGuard::Call call(modelCalls);
        wrapper.unload();
    }
    publishLatency(0);
}

void VarelonAudioProcessor::restoreModelPath(const std::string& failedPath, std::uint64_t loadStamp)
{
    juce::MessageManager::callAsync(
        [this, alive = std::weak_ptr<int>(lifetimeToken), failedPath, loadStamp]
        {
            if (alive.lock() == nullptr || currentModelPath().toStdString() != failedPath)
                return;
            std::string pathInUse;
            {
                const juce::ScopedLock sl(engineLock);
                if (loadStamp != latestRequestedLoad || modelInUse.file == nullptr)
                    return;
                pathInUse = modelInUse.path;
            }
            // Names what plays, without loading it again.
            const juce::ScopedValueSetter<bool> restoring(restoringModelPath, true);
            parameters.setCustomParamValue(param_name_modelpath, juce::String::fromUTF8(pathInUse.c_str()),
                                           ParameterManager::customParam);
        });
}

void VarelonAudioProcessor::beginEngineBusy()
{
    const juce::ScopedLock sl(busyLock);
    ++busyHolders;
    engineBusy = true;
}

void VarelonAudioProcessor::endEngineBusy()
{
    const juce::ScopedLock sl(busyLock);
    if (--busyHolders == 0)
        engineBusy = false;
}

void VarelonAudioProcessor::publishLatency(int latencySamples)
{
    dryDelaySamples = latencySamples;
    setLatencySamples(latencySamples);
}

void VarelonAudioProcessor::postModelLoading(bool loading)
{
    juce::MessageManager::callAsync(
        [this, alive = std::weak_ptr<int>(lifetimeToken), loading]
        {
            if (alive.lock() != nullptr)
                parameters.setCustomParamValue(param_name_is_model_loading, loading,
                                               ParameterManager::customParam);
        });
}

// The plug-in factory of the standalone shell.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VarelonAudioProcessor();
}
