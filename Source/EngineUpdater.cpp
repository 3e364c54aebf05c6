#include "EngineUpdater.h"

#include "PluginProcessor.h"
#include "Varelon.h"
#include "VarelonParameters.h"

#include <chrono>
#include <thread>

namespace
{
constexpr double warmUpSeconds = 0.5;
constexpr int fadeOutPolls = 200;
constexpr auto fadeOutPollInterval = std::chrono::milliseconds(1);
const juce::Identifier idProperty{"id"};
} // namespace

UpdateEngineJob::UpdateEngineJob(VarelonAudioProcessor& p, std::string path)
    : juce::ThreadPoolJob("UpdateEngineJob"), processor(p), modelPath(std::move(path))
{
}

juce::File UpdateEngineJob::modelFile() const
{
    const auto path = juce::String::fromUTF8(modelPath.data(), static_cast<int>(modelPath.size()));
    if (path.isEmpty())
        return {};
    // Any path is accepted; a relative one is taken from the working folder.
    return juce::File::isAbsolutePath(path) ? juce::File(path)
                                            : juce::File::getCurrentWorkingDirectory().getChildFile(path);
}

juce::ThreadPoolJob::JobStatus UpdateEngineJob::runJob()
{
    if (shouldExit())
        return jobNeedsRunningAgain;
    if (!modelFile().existsAsFile())
        return jobHasFinished;

    // Waits while a scheduling or a prepareToPlay is under way.
    {
        const juce::ScopedLock sl(processor.engineLock);
    }
    processor.postModelLoading(true);

    // Whatever happens below, the engine ends neither busy nor muted.
    const juce::ScopeGuard finish{[this]
                                  {
                                      {
                                          const juce::ScopedLock sl(processor.engineLock);
                                      }
                                      processor.postModelLoading(false);
                                      processor.engineBusy = false;
                                      processor.fadeState = 2;
                                  }};

    processor.fadeState = 1;
    for (int poll = 0; poll < fadeOutPolls && !processor.muted; ++poll)
        std::this_thread::sleep_for(fadeOutPollInterval);

    processor.engineBusy = true;
    processor.resetQueues();

    auto& model = *processor.model;
    const juce::ScopedLock modelLock(model.getLock());
    const auto entry = model.load(modelPath);
    processor.errorLogger->logMessage(juce::String::fromUTF8(entry.data(), static_cast<int>(entry.size())));
    // Shut-down or a newer load: the warm-up would only delay them.
    if (shouldExit())
        return jobHasFinished;
    processor.prepareModel(processor.getPreparedSampleRate(), processor.getPreparedBlockSize(),
                           warmUpSeconds);
    processor.publishLatency(model.calc_min_delay_samples());
    return jobHasFinished;
}

bool asksForModelLoad(const juce::ValueTree& tree, const juce::Identifier& property)
{
    if (property.isNull())
        return false;
    return property == ID_SETSTATE_REQUEST ||
           tree.getProperty(idProperty).toString() == varelon_parameters::param_name_modelpath;
}
