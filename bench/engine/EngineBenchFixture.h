#pragma once

#include "PluginProcessor.h"

#include <torch/script.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

/** One processor at 48 kHz in a throw-away settings folder, driven block by block from a thread that
    keeps the pace of an audio device. Every scenario measures through this fixture.
*/
class EngineBenchFixture
{
public:
    static constexpr double sampleRate = 48000.0;

    EngineBenchFixture();
    ~EngineBenchFixture();

    /** Prepares for this block size and loads the module; returns once the load has ended, false when no
        model is in use then (the first load refused, on a machine too busy for its check or warm-up, say).
    */
    bool load(const torch::jit::Module& module, int blockSize);

    struct RunStats
    {
        int blocks = 0;
        // Blocks that came back silent, or later than the device takes them (one block after their start).
        int underruns = 0;
        int startUnderruns =
            0; // in the unmeasured blocks after the load, which leave the run late from the start
        // Blocks that found a block of output already queued: the late output of an underrun, to be dropped.
        int lateBlocks = 0;
        // The block's processing, call to return, over the blocks that found no output queued and played.
        double medianWaitingBlockSeconds = 0.0;
        double worstBlockSeconds = 0.0;
        // When each measured underrun began (the steady clock).
        std::vector<std::chrono::steady_clock::time_point> underrunStarts;
    };

    /** Runs this many blocks of noise at the device's pace from a thread of its own (real-time
        priority when the system grants it). A block that comes back silent is an underrun.
    */
    RunStats runAtDevicePace(int blocks);

    /** The control: the same pace with a plain copy on the audio thread in place of the processor (no
        model, no wait). Its underruns are what the machine itself loses.
    */
    static RunStats copyAtDevicePace(int blockSize, int blocks);

    /** With a model loaded, plays noise at the device's pace and chooses the file of next, as the page does;
        returns the seconds from the choice to the first block that carries next's output. next must
        invert the signal (e.g. a gain of -1) and the model in use must not.
    */
    double secondsUntilHeard(const torch::jit::Module& next);

    /** processBlock's own time, on a thread of the device's priority: each block finds its output already
        queued, so nothing is waited for.
    */
    double ownSecondsPerBlock(int blocks);

    /** The model's own cost: the median seconds per "forward_bt" on one block over this many calls. */
    static double modelSecondsPerBlock(const torch::jit::Module& module, int blockSize, int calls);

    int blockSize() const { return currentBlockSize; }

private:
    juce::File saveModel(const torch::jit::Module& module);
    void processOneBlock(juce::AudioBuffer<float>& buffer);

    juce::File settingsFolder;
    std::unique_ptr<VarelonAudioProcessor> processor;
    int currentBlockSize = 0;
    int loads = 0;
};

/** The file behind the process's libblas.so.3: Debian's reference BLAS or OpenBLAS. */
std::string loadedBlasLibrary();
