#pragma once

#include "DcFilter.h"
#include "DelayLine.h"
#include "LateOutput.h"
#include "LockFreeQueueCpp11.h"
#include "ParameterManager.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include "ModelCallGuard.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class ModelCheckService;
class ModelFile;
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
    /** Message thread, before playback; blocks while it replaces the inference job (engine lock), but never
        calls the model. New settings are met like a load of the model in use: the engine stays silent until
        the model has been checked and configured at them on the loader thread (or refused, and dropped).
        Settings that play nothing (model_preparation::playableSettings) keep the engine silent, with no
        inference job and no model call, until the next call. A load asked for before the first call with
        playable settings starts here.
    */
    void prepareToPlay(double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    /** Audio thread; never allocates or locks. Polls for the model's output for at most 0.9 of the block;
        a block whose output is late is silent, and that output is dropped when it arrives. After each
        prepareToPlay, and in each new calling thread, it first notes the thread's real-time priority (two
        system calls that never block).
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

    /** Message thread; takes the engine lock briefly. Queues a load of this path (UTF-8) and asks a load of
        another path under way to stop at once; a request for the path being loaded (or queued) joins that
        load. Until a prepareToPlay with playable settings the request only waits for it.
    */
    void updateEngine(std::string path);

    /** The loader thread or prepareToPlay's message thread; blocks until no audio block is in progress,
        then empties every queue and both dry delay lines and clears the high-pass filters, under queueLock.
    */
    void resetQueues();

    /** Any thread but the audio thread; takes the model lock and blocks for the whole preparation.
        Configures the model for this rate and block size (one error-log entry, empty when it worked)
        and warms it up for warmUpSeconds of silent blocks (one at least), but for 2 s at most (a second
        entry then says the model is too slow for real time) and not while the processor is being deleted.
    */
    void prepareModel(double sampleRate, int blockSize, double warmUpSeconds);

    /** The sample rate and block size of the last prepareToPlay; generation counts the calls. */
    struct DeviceSettings
    {
        double sampleRate = 0.0;
        int blockSize = 0;
        std::uint64_t generation = 0;
    };

    /** Any thread; takes the engine lock. */
    DeviceSettings deviceSettings() const;

    /** Any thread, without a lock: whether prepareToPlay has run since it gave this generation. */
    bool deviceChangedSince(std::uint64_t generation) const noexcept
    {
        return deviceGeneration != generation;
    }

    /** Loader thread; blocks for the whole load. Replaces the model with the file's; the log text, or "". */
    std::string loadModelFile(const ModelFile& file);

    /** Loader thread; blocks for the whole preparation. Prepares the model just loaded from file (read
        from path) at these settings, publishes its latency and makes it the model in use.
    */
    void configureLoadedModel(std::shared_ptr<ModelFile> file, const std::string& path,
                              const DeviceSettings& settings);

    /** Loader thread. The model in use was refused at the device's new settings: from now on the engine
        plays as with no model loaded (the wet signal silent).
    */
    void dropModelInUse(const std::shared_ptr<ModelFile>& file);

    /** Loader thread, after a failed load of path: "model_path" names the model in use again, later on the
        message thread, unless a newer load was asked for meanwhile or no model is in use.
    */
    void restoreModelPath(const std::string& failedPath, std::uint64_t loadStamp);

    /** Loader thread, for a load that found the device's settings unplayable: it is made again once a
        device is prepared with playable ones, unless a newer load was asked for meanwhile.
    */
    void awaitDevice(const std::string& path, std::uint64_t loadStamp);

    /** Loader thread, as each load job ends. Releases the silence of a device change once the model in use
        fits the device, or queues the check of the model in use at the device's settings.
    */
    void loadEnded(std::uint64_t loadStamp);

    /** Any thread but the audio thread. engineBusy stays set until every begin has had its end, so
        a job never clears the flag while another one still relies on it.
    */
    void beginEngineBusy();
    void endEngineBusy();

    /** Any thread; true once the destructor has begun. Long waits of the jobs end early on it. */
    bool isShuttingDown() const noexcept { return modelCalls->isShuttingDown(); }

    /** The deleting thread, or a job before it ends while the processor is deleted. Logs (and prints) that
        a call named what had not ended this long after the processor was closed and is left running.
    */
    void noteLeftRunning(const juce::String& what, std::chrono::milliseconds waited);

    /** The job threads and prepareToPlay. Makes a latency (already within the dry delay line's range)
        the dry delay and the latency reported to the host.
    */
    void publishLatency(int latencySamples);

    /** Any thread. Sets "is_model_loading" later on the message thread (in the order of the calls);
        a write still pending when the processor is deleted is dropped.
    */
    void postModelLoading(bool loading);

    /** How long deleting the processor waits for its jobs, in a model call or not. A call still under way
        then is left behind (see ModelCallGuard); in the standalone app the process ends at exit without
        waiting for it.
    */
    std::chrono::milliseconds shutdownWaitLimit{3000};

    /** How long a model check may take before the file is refused: loading and one call of each method take
        far less for any model that could play in real time. Set before loads are asked for.
    */
    std::chrono::milliseconds modelCheckTimeLimit{20000};

    /** How much CPU time one model call may use at real-time priority before the inference thread drops to
        normal priority for the rest of that call: at least 4 blocks.
    */
    std::chrono::milliseconds realtimeRunLimit{100};

    // The real-time priority of the thread that calls processBlock (0 for none), for the inference thread
    // to take the next lower one. Written by the audio thread once per prepareToPlay and calling thread.
    std::atomic<int> audioThreadPriority{0};

    // Shared with the jobs, which mark their calls into the model with it.
    const std::shared_ptr<ModelCallGuard> modelCalls = std::make_shared<ModelCallGuard>();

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
    void noteAudioThreadPriority();
    void dropDry(std::size_t channel, int numSamples);
    void mixOutput(float* left, float* right, int numSamples, bool underrun);

    void clearDryPath();

    // Audio thread only: the output of late blocks still to be dropped, as of the reset last seen.
    LateOutput lateOutput;
    std::uint64_t resetsSeen = 0;
    // Audio thread only: the device generation and the thread whose priority audioThreadPriority holds.
    std::uint64_t priorityGeneration = 0;
    std::thread::id priorityThread;

    // Blocks of processBlock under way: resetQueues waits for them.
    std::atomic<int> blocksInProgress{0};
    juce::CriticalSection resetLock; // one reset of the queues or the dry lines at a time
    void scheduleLoad(std::string path, std::shared_ptr<ModelFile> fileInUse);
    bool devicePlayable() const;
    void startAwaitedLoad();
    bool modelFitsDevice() const;
    void settleDeviceChange();
    void endJobs();

    // Guarded by engineLock.
    double preparedSampleRate = 0.0;
    int preparedBlockSize = 0;
    std::optional<std::string> loadAwaitingDevice;
    struct ModelInUse
    {
        std::shared_ptr<ModelFile> file; // the bytes it was loaded from; null when no model is in use
        std::string path;
        double sampleRate = 0.0; // the settings it was checked and configured at
        int blockSize = 0;
    } modelInUse;
    struct ScheduledLoad
    {
        std::string path;
        std::uint64_t stamp = 0;
        bool ofModelInUse = false;
        bool underWay = false; // queued or running
    } scheduledLoad;
    std::uint64_t loadStamps = 0;
    std::uint64_t latestRequestedLoad = 0;
    bool silentForDeviceChange = false;
    // Written under engineLock.
    std::atomic<std::uint64_t> deviceGeneration{0};
    // Message thread: set while "model_path" is written back after a failed load, which loads nothing.
    bool restoringModelPath = false;

    juce::CriticalSection busyLock;
    int busyHolders = 0; // guarded by busyLock
    // Expires with the processor; postModelLoading's pending writes check it.
    std::shared_ptr<int> lifetimeToken = std::make_shared<int>(0);

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();
    void startUiServer();
    static int drawInstanceId();
    static juce::File errorLogFile();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VarelonAudioProcessor)
};
