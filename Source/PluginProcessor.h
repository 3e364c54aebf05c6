#pragma once

#include "DcFilter.h"
#include "DelayLine.h"
#include "LockFreeQueueCpp11.h"
#include "ParameterManager.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <vector>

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

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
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
    std::unique_ptr<juce::FileLogger> errorLogger;
    std::vector<DcFilter> dcFilters;
    juce::String instanceIdText;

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

    using LinearSmoothedValue = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;
    LinearSmoothedValue smoothedFade, smoothedWet, smoothedDry, smoothedInputGain, smoothedOutputGain,
        smoothedP1, smoothedP2, smoothedP3, smoothedP4;

private:
    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();
    static int drawInstanceId();
    static juce::File errorLogFile();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VarelonAudioProcessor)
};
