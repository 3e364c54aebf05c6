/*
 * Drives a VarelonAudioProcessor as an audio device would: a thread of its own, real-time where
 * the system allows, wakes once per block period, hands over a block of noise and records whether
 * usable output came back in time. paceBlocks holds the timing loop shared by runAtDevicePace,
 * which drives the processor, and copyAtDevicePace, which drives a plain copy. ownSecondsPerBlock
 * pre-fills the output queues so processBlock never waits, and secondsUntilHeard switches models
 * mid-run and watches for the inverted output. load must come first, since it sets the block size
 * the other methods use. Models are saved into a temporary settings folder that the destructor
 * deletes.
 */
#include "EngineBenchFixture.h"

#include "Varelon.h"
#include "VarelonParameters.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <pthread.h>
#include <thread>

namespace
{
// Blocks numbered below zero count only towards startUnderruns.
constexpr int settleBlocks = 40; // fade-in and ramps, not measured

double seconds(juce::int64 ticks)
{
    return juce::Time::highResolutionTicksToSeconds(ticks);
}

void fillWithNoise(juce::AudioBuffer<float>& buffer, juce::Random& random)
{
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        for (int n = 0; n < buffer.getNumSamples(); ++n)
            buffer.setSample(channel, n, random.nextFloat() - 0.5f);
}

// Of channel 0, normalised: 1 for equal signals, -1 for inverted ones, 0 for silence.
double correlation(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    double product = 0.0, energyA = 0.0, energyB = 0.0;
    for (int n = 0; n < a.getNumSamples(); ++n)
    {
        product += a.getSample(0, n) * b.getSample(0, n);
        energyA += a.getSample(0, n) * a.getSample(0, n);
        energyB += b.getSample(0, n) * b.getSample(0, n);
    }
    // When either signal is silent the result is 0 instead of a division by zero.
    return energyA > 0.0 && energyB > 0.0 ? product / std::sqrt(energyA * energyB) : 0.0;
}

// What the process thread of a client gets from a sound server that runs in real time at its default
// priority (10): the framework's own ALSA thread gets no real-time priority at all.
constexpr int deviceThreadPriority = 5;

void askForRealtimePriority()
{
    sched_param parameters{};
    parameters.sched_priority = deviceThreadPriority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters); // refused without the right: run as is
}
// Runs blocks of noise at the device's pace from a thread of its own (real-time priority when the system
// grants it). processBlock(buffer) processes one block in place and says whether it found its output
// already queued.
template <typename ProcessBlock>
EngineBenchFixture::RunStats paceBlocks(int blockSize, int blocks, ProcessBlock&& processBlock)
{
    EngineBenchFixture::RunStats stats;
    std::thread device(
        [&]
        {
            askForRealtimePriority();
            juce::Random random(1);
            juce::AudioBuffer<float> buffer(2, blockSize);
            // For example, 256 samples at 48 kHz gives a period of about 5.33 ms.
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(blockSize / EngineBenchFixture::sampleRate));
            // Each deadline adds one period to the previous deadline, not to the wake-up time, so
            // one late block does not shift the deadlines after it.
            auto next = std::chrono::steady_clock::now();
            std::vector<double> waitingBlocks;
            stats.underrunStarts.reserve(static_cast<size_t>(blocks));
            for (int block = -settleBlocks; block < blocks; ++block)
            {
                next += period;
                std::this_thread::sleep_until(next);
                fillWithNoise(buffer, random);
                const auto startTime = std::chrono::steady_clock::now();
                const auto start = juce::Time::getHighResolutionTicks();
                const bool late = processBlock(buffer);
                const double elapsed = seconds(juce::Time::getHighResolutionTicks() - start);
                // The device takes the block one period after it handed it over.
                const bool underrun = buffer.getMagnitude(0, blockSize) == 0.0f ||
                                      std::chrono::steady_clock::now() > next + period;
                // Settling blocks stop here, so the fade-in and ramps never enter the measured
                // counts or the median.
                if (block < 0)
                {
                    stats.startUnderruns += underrun ? 1 : 0;
                    continue;
                }
                ++stats.blocks;
                stats.underruns += underrun ? 1 : 0;
                if (underrun)
                    stats.underrunStarts.push_back(startTime);
                stats.lateBlocks += late ? 1 : 0;
                stats.worstBlockSeconds = std::max(stats.worstBlockSeconds, elapsed);
                // Only blocks that neither found output queued nor underran enter the median, so
                // its value is the time spent waiting for fresh output.
                if (!late && !underrun)
                    waitingBlocks.push_back(elapsed);
            }
            if (!waitingBlocks.empty())
            {
                // For an even count this takes the upper middle; for example, six times give index
                // 3.
                const auto middle =
                    waitingBlocks.begin() + static_cast<std::ptrdiff_t>(waitingBlocks.size() / 2);
                std::nth_element(waitingBlocks.begin(), middle, waitingBlocks.end());
                stats.medianWaitingBlockSeconds = *middle;
            }
        });
    // The thread fills stats by reference, so it is joined before stats is returned.
    device.join();
    return stats;
}
} // namespace

// createTempFile only picks an unused path; the directory itself is created there.
EngineBenchFixture::EngineBenchFixture() : settingsFolder(juce::File::createTempFile("varelon-bench"))
{
    settingsFolder.createDirectory();
    // Set before the processor is constructed, so its settings are read from and written to the
    // throw-away folder.
    setenv("XDG_CONFIG_HOME", settingsFolder.getFullPathName().toRawUTF8(), 1);
    processor = std::make_unique<VarelonAudioProcessor>();
    // Wet only: a block that comes back silent is an underrun.
    processor->parameters.getParameter(varelon_parameters::param_name_drygain)->setValueNotifyingHost(0.0f);
}

EngineBenchFixture::~EngineBenchFixture()
{
    processor.reset();
    settingsFolder.deleteRecursively();
}

bool EngineBenchFixture::load(const torch::jit::Module& module, int blockSize)
{
    currentBlockSize = blockSize;
    processor->setRateAndBufferSizeDetails(sampleRate, blockSize);
    processor->prepareToPlay(sampleRate, blockSize);

    processor->parameters.setCustomParamValue(varelon_parameters::param_name_modelpath,
                                              saveModel(module).getFullPathName(),
                                              ParameterManager::customParam);
    // Polls every 5 ms until the loader pool has no jobs left, which the fixture takes as the end
    // of the load.
    while (processor->loaderPool->getNumJobs() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Success is judged by whether the module in use afterwards has a forward_bt method.
    return processor->model->currentModule().find_method("forward_bt").has_value();
}

juce::File EngineBenchFixture::saveModel(const torch::jit::Module& module)
{
    // The counter gives every save a fresh name (model1.pt, model2.pt, and so on), so a later load
    // never reuses an earlier file.
    const auto file = settingsFolder.getChildFile("model" + juce::String(++loads) + ".pt");
    module.save(file.getFullPathName().toStdString());
    return file;
}

double EngineBenchFixture::secondsUntilHeard(const torch::jit::Module& next)
{
    // The model is saved before the clock starts, so the measured time covers only what follows
    // the choice.
    const auto path = saveModel(next).getFullPathName();
    using Clock = std::chrono::steady_clock;
    // The two flags cross threads; choice and heardAt are plain because heardAt is read only after
    // the join and choice is only used on this thread.
    std::atomic<bool> chosen{false};
    std::atomic<bool> heard{false};
    Clock::time_point choice;
    Clock::time_point heardAt;
    std::thread device(
        [&]
        {
            askForRealtimePriority();
            juce::Random random(3);
            juce::AudioBuffer<float> input(2, currentBlockSize);
            // previousInput holds the block before, because output that lags by one block is
            // compared against it.
            juce::AudioBuffer<float> previousInput(2, currentBlockSize);
            juce::AudioBuffer<float> buffer(2, currentBlockSize);
            previousInput.clear();
            const auto period = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(currentBlockSize / sampleRate));
            auto next = Clock::now();
            // After 30 s without hearing the new model the loop stops, and the method returns -1.
            const auto giveUp = next + std::chrono::seconds(30);
            while (!heard && Clock::now() < giveUp)
            {
                next += period;
                std::this_thread::sleep_until(next);
                previousInput.makeCopyOf(input);
                fillWithNoise(input, random);
                buffer.makeCopyOf(input);
                processOneBlock(buffer);
                // The output is the input (dry is off), inverted once the next model plays; after a late
                // block it is the previous block's.
                if (chosen &&
                    (correlation(input, buffer) < -0.5 || correlation(previousInput, buffer) < -0.5))
                {
                    heardAt = Clock::now();
                    heard = true;
                }
            }
        });
    // Some blocks of the model in use first, as a user hears it before choosing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The choice time is taken before the path is set, so the load and the hand-over to the new
    // model both count in the result.
    choice = Clock::now();
    chosen = true;
    processor->parameters.setCustomParamValue(varelon_parameters::param_name_modelpath, path,
                                              ParameterManager::customParam);
    device.join();
    // The device thread writes heardAt before it sets heard, so a true flag after the join means
    // heardAt holds that time.
    return heard ? std::chrono::duration<double>(heardAt - choice).count() : -1.0;
}

void EngineBenchFixture::processOneBlock(juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    processor->processBlock(buffer, midi);
}

EngineBenchFixture::RunStats EngineBenchFixture::runAtDevicePace(int blocks)
{
    return paceBlocks(currentBlockSize, blocks,
                      [this](juce::AudioBuffer<float>& buffer)
                      {
                          // A queue already holding a whole block before this call means that
                          // output from an earlier block arrived late.
                          const bool late = processor->outputQueues[0]->size() >=
                                            static_cast<std::uint64_t>(currentBlockSize);
                          processOneBlock(buffer);
                          return late;
                      });
}

EngineBenchFixture::RunStats EngineBenchFixture::copyAtDevicePace(int blockSize, int blocks)
{
    juce::AudioBuffer<float> output(2, blockSize);
    return paceBlocks(blockSize, blocks,
                      [&output](juce::AudioBuffer<float>& buffer)
                      {
                          // The block is copied out and back in, reusing both buffers' storage, so
                          // the control's audio thread does a trivial copy in place of
                          // processBlock.
                          output.makeCopyOf(buffer, true);
                          buffer.makeCopyOf(output, true);
                          return false;
                      });
}

double EngineBenchFixture::ownSecondsPerBlock(int blocks)
{
    double total = 0.0;
    // On a thread of the device's priority: at normal priority, other programs' time would count as ours.
    std::thread device(
        [&]
        {
            askForRealtimePriority();
            juce::Random random(2);
            juce::AudioBuffer<float> buffer(2, currentBlockSize);
            for (int block = 0; block < blocks; ++block)
            {
                fillWithNoise(buffer, random);
                // Each output queue gets a block of zeros first, so processBlock finds its output
                // ready and the timing holds only its own work.
                for (auto& queue : processor->outputQueues)
                    for (int n = 0; n < currentBlockSize; ++n)
                        queue->tryEnqueue(0.0f);
                const auto start = juce::Time::getHighResolutionTicks();
                processOneBlock(buffer);
                total += seconds(juce::Time::getHighResolutionTicks() - start);
            }
        });
    device.join();
    return total / blocks;
}

double EngineBenchFixture::modelSecondsPerBlock(const torch::jit::Module& module, int blockSize, int calls)
{
    // The clone is what gets warmed up and timed, so the calls run on their own copy of the
    // module.
    auto copy = module.clone();
    const std::vector<c10::IValue> inputs{torch::randn({2, blockSize}), torch::rand({4, blockSize})};
    // Inference mode stays on for every call below, for the warm-up and the timed calls alike.
    c10::InferenceMode inferenceMode;
    for (int call = 0; call < 8; ++call) // as the engine's warm-up does
        copy.get_method("forward_bt")(inputs);
    // The median: a shared machine adds long outliers that are not the model's.
    std::vector<double> times;
    for (int call = 0; call < calls; ++call)
    {
        const auto start = juce::Time::getHighResolutionTicks();
        copy.get_method("forward_bt")(inputs);
        times.push_back(seconds(juce::Time::getHighResolutionTicks() - start));
    }
    // For example, 50 calls give index 25, the upper of the two middle times.
    std::nth_element(times.begin(), times.begin() + calls / 2, times.end());
    return times[static_cast<size_t>(calls / 2)];
}

std::string loadedBlasLibrary()
{
    // Scans the process's memory mappings for libblas.so.3 and returns that line from its first
    // slash, which is the mapped file's path, or "none" when no line names it.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libblas.so.3") != std::string::npos)
            return line.substr(line.find('/'));
    return "none";
}
