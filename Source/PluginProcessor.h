#pragma once

#include "DcFilter.h"
#include "DelayLine.h"
#include "LateOutput.h"
#include "LockFreeQueueCpp11.h"
#include "ParameterManager.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ModelCheckService;
class Varelon;

/** The plug-in's processor: owns the state tree, the engine's queues, delay lines, filters and
    job pools, and everything the audio thread and the two jobs share.

    Built and destroyed on the message thread, possibly several times in one process.
*/
class VarelonAudioProcessor : public juce::AudioProcessor,
                              public juce::AudioProcessorValueTreeState::Listener,
                              public juce::ValueTree::Listener
{
public:
    VarelonAudioProcessor();
    ~VarelonAudioProcessor() override;

    /** The page address after "http://<host>:": the server port, "/?id=", the instance id, "&v=1.1.1".
        Message thread; the same text for the processor's whole life.
    */
    juce::String getConnectedPort() const;

    const juce::String getName() const override;
    /** Message thread, before playback; blocks while it replaces the inference job (engine lock) and
        configures and warms up the model (model lock). Never waits for a model load: a load under way
        configures the model for these settings itself.
    */
    void prepareToPlay(double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    /** Audio thread; never allocates or locks. Polls for the model's output for at most 0.9 of the block;
        a block whose output is late is silent, and that output is dropped when it arrives.
    */
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    /** Any thread that changes a host parameter; sets paramsChanged. */
    void parameterChanged(const juce::String& parameterID, float newValue) override;

    /** The thread that changed the state tree. Queues a model load on a change of any property of the
        "model_path" child and on HOST_SETSTATE_REQUEST.
    */
    void valueTreePropertyChanged(juce::ValueTree& tree, const juce::Identifier& property) override;

    /** Message thread, when a restored state replaces the tree; loads its "model_path" again. */
    void valueTreeRedirected(juce::ValueTree& tree) override;

    /** Message thread; takes the engine lock and may block up to 100 ms for a running load.
        Replaces a waiting load job with one for this path (UTF-8) and asks a running one to stop.
    */
    void updateEngine(std::string path);

    /** The loader thread or prepareToPlay's message thread; blocks until no audio block is in progress,
        then empties every queue and both dry delay lines and clears the high-pass filters, under queueLock.
    */
    void resetQueues();

    /** Any thread but the audio thread; takes the model lock and blocks for the whole preparation.
        Configures the model for this rate and block size (one error-log entry, empty when it worked)
        and warms it up for warmUpSeconds of silent blocks, but for 2 s at most (a second entry then
        says the model is too slow for real time) and not while the processor is being deleted.
    */
    void prepareModel(double sampleRate, int blockSize, double warmUpSeconds);

    /** Loader thread, before it touches the model; takes the engine lock briefly. From now until
        configureLoadedModel returns, prepareToPlay leaves the model's configuration to the load.
    */
    void beginModelLoad();

    /** Loader thread, after a load attempt (whatever it left in the wrapper); takes the engine and model
        locks. Prepares the model for the device's current settings and publishes its latency, again
        if prepareToPlay changed the settings meanwhile, then ends the load begun with beginModelLoad.
    */
    void configureLoadedModel();

    /** Any thread but the audio thread. engineBusy stays set until every begin has had its end, so
        a job never clears the flag while another one still relies on it.
    */
    void beginEngineBusy();
    void endEngineBusy();

    /** Any thread; true once the destructor has begun. Long waits of the jobs end early on it. */
    bool isShuttingDown() const noexcept { return shuttingDown; }

    /** The job threads and prepareToPlay. Makes a latency (already within the dry delay line's range)
        the dry delay and the latency reported to the host.
    */
    void publishLatency(int latencySamples);

    /** Any thread. Sets "is_model_loading" later on the message thread (in the order of the calls);
        a write still pending when the processor is deleted is dropped.
    */
    void postModelLoading(bool loading);

    /** The sample rate and block size of the last prepareToPlay, for the load job's model check. */
    double getPreparedSampleRate() const noexcept { return preparedSampleRate; }
    int getPreparedBlockSize() const noexcept { return preparedBlockSize; }

    juce::CriticalSection engineLock;
    ParameterManager parameters;

    std::vector<std::unique_ptr<LockFreeQueueCpp11<float>>> inputQueues;
    std::vector<std::unique_ptr<LockFreeQueueCpp11<float>>> outputQueues;
    std::vector<std::unique_ptr<LockFreeQueueCpp11<float>>> paramQueues;
    std::vector<std::unique_ptr<LockFreeQueueCpp11<float>>> dryQueues;
    std::unique_ptr<DelayLine> dryDelayLines[2];

    std::unique_ptr<juce::ThreadPool> loaderPool;
    std::unique_ptr<juce::ThreadPool> inferencePool;
    std::unique_ptr<juce::SpinLock> queueLock;
    int serverPort = 3000;
    std::unique_ptr<juce::FileLogger> errorLogger;
    std::unique_ptr<Varelon> model;
    // Started with the processor, so that no load waits for the checker's start-up.
    std::unique_ptr<ModelCheckService> modelCheckService;
    std::vector<DcFilter> dcFilters;
    juce::String instanceIdText;
    juce::String publicDirPath;

    std::atomic<bool> muted{true};
    std::atomic<bool> engineBusy{false};
    std::atomic<bool> queuesResetting{false};
    std::atomic<bool> paramsChanged{true};

    // Point into the parameter state; the audio thread reads them without a lock.
    std::atomic<float>* rawWet = nullptr;
    std::atomic<float>* rawDry = nullptr;
    std::atomic<float>* rawInputGain = nullptr;
    std::atomic<float>* rawOutputGain = nullptr;
    std::atomic<float>* rawP1 = nullptr;
    std::atomic<float>* rawP2 = nullptr;
    std::atomic<float>* rawP3 = nullptr;
    std::atomic<float>* rawP4 = nullptr;

    std::atomic<int> dryDelaySamples{0};
    std::atomic<int> fadeState{1}; // 1 fade out, 2 fade in

    // Counts the resets; a result computed before one is dropped, and the audio thread forgets the output
    // it owed. Changed under queueLock while no block is in progress.
    std::atomic<std::uint64_t> queueResetCount{0};

    using LinearSmoothedValue = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;
    LinearSmoothedValue smoothedFade, smoothedWet, smoothedDry, smoothedInputGain, smoothedOutputGain,
        smoothedP1, smoothedP2, smoothedP3, smoothedP4;

private:
    juce::String currentModelPath();
    void takeParameterTargets();
    void queueBlock(const float* left, const float* right, int numSamples, bool feedModel);
    bool waitForOutput(int numSamples, juce::int64 startTicks);
    void dropDry(std::size_t channel, int numSamples);
    void mixOutput(float* left, float* right, int numSamples, bool underrun);

    void clearDryPath();

    // Audio thread only: the output of late blocks still to be dropped, as of the reset last seen.
    LateOutput lateOutput;
    std::uint64_t resetsSeen = 0;

    // Blocks of processBlock under way: resetQueues waits for them.
    std::atomic<int> blocksInProgress{0};
    juce::CriticalSection resetLock; // one reset of the queues or the dry lines at a time
    std::atomic<double> preparedSampleRate{0.0};
    std::atomic<int> preparedBlockSize{0};
    // Both guarded by engineLock: each prepareToPlay counts one more generation of device settings, and
    // skips the model's configuration while a load is under way.
    std::uint64_t deviceGeneration = 0;
    int loadsUnderWay = 0;
    juce::CriticalSection busyLock;
    int busyHolders = 0; // guarded by busyLock
    std::atomic<bool> shuttingDown{false};
    // Expires with the processor; postModelLoading's pending writes check it.
    std::shared_ptr<int> lifetimeToken = std::make_shared<int>(0);

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();
    void startUiServer();
    static int drawInstanceId();
    static juce::File errorLogFile();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VarelonAudioProcessor)
};
