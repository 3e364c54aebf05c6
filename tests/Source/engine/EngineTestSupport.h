#pragma once

#include "ModelFixtures.h"
#include "PluginProcessor.h"
#include "TempSettingsFolder.h"
#include "Varelon.h"

#include <gtest/gtest.h>
#include <torch/script.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

/** A processor in a fresh settings folder, with model files saved beside it and helpers to load them
    and to run audio through it. Blocks last 256 ms (256 samples at 1 kHz), so the audio thread's wait
    of 0.9 of a block leaves the inference job ample time even on a loaded or instrumented build.
*/
class EngineTest : public ::testing::Test, private juce::ValueTree::Listener
{
protected:
    static constexpr double testRate = 1000.0;
    static constexpr int testBlock = 256;

    EngineTest();
    ~EngineTest() override;

    /** Saves a module as name.pt in the models folder and returns its path. */
    std::string save(const torch::jit::Module& module, const std::string& name);
    void prepare(double sampleRate = testRate, int blockSize = testBlock);
    /** Writes "model_path" as the page does (a changed value queues a load), then waits for the loads. */
    void loadModel(const std::string& path);
    /** Pumps the message thread until the loader is idle and its posted writes have landed. */
    void waitForLoads();
    /** Pumps the message thread until condition holds (or a generous time-out, which fails the test). */
    void waitUntil(const std::function<bool()>& condition);
    void setParameter(const juce::String& id, float value);
    /** Deletes the processor as the shell does, then lets anything it posted run. */
    void destroyProcessor();
    /** Deletes the processor, calling release when the deletion still waits after a minute (release lets
        what it waits for end): a deletion that waits fails the test instead of hanging it. True when the
        deletion did not wait for release.
    */
    bool destroyProcessorWithoutWaitingFor(const std::function<void()>& release);
    /** Runs this stereo signal through processBlock in blocks of blockSize; returns the output. */
    juce::AudioBuffer<float> process(const juce::AudioBuffer<float>& input, int blockSize = testBlock);
    /** Blocks of silence past the fade-in (0.2 s) and the parameter ramps (0.05 s). */
    void settle();
    /** Runs this block of input again and again until its output is not silent (a loaded machine can make
        blocks late) and returns that output; fails the test when none plays.
    */
    juce::AudioBuffer<float> untilOnePlays(const juce::AudioBuffer<float>& block);
    /** Runs blocks that each hold one impulse and checks that each block that plays gives it back after
        exactly the reported latency, with wet (gain 1) and dry (gain 0.5) in one sample. A block that a
        loaded machine makes late is silent as a whole: blocks run until three have played.
    */
    void expectImpulsesAtTheReportedLatency(int blockSize = testBlock);
    juce::String errorLog() const;
    /** A tensor attribute of the loaded module, as floats. */
    std::vector<float> moduleTensor(const std::string& name, int row);

    TempSettingsFolder settings;
    const juce::File models;
    std::unique_ptr<VarelonAudioProcessor> processor;
    // Every value that "is_model_loading" took, in order.
    std::vector<juce::var> loadingFlags;

private:
    void valueTreePropertyChanged(juce::ValueTree& tree, const juce::Identifier& property) override;
};

/** The bytes that, as a model's "constants.pkl", make the runtime's loader free an invalid pointer. */
inline const std::string crashingConstants{"\x80\x02)R.", 5};

/** A stereo buffer of n samples, all zero except those set by the caller. */
juce::AudioBuffer<float> silence(int numSamples, int numChannels = 2);

/** 250 Hz at 1 kHz: samples 0, a, 0, -a, ...; far above the 10 Hz high-pass, so it passes it unchanged. */
juce::AudioBuffer<float> sine(int numSamples, float amplitude = 0.5f);

float peak(const juce::AudioBuffer<float>& buffer, int channel, int start, int length);

/** How many times text occurs in printed. */
size_t occurrences(const std::string& printed, const std::string& text);
