#include "EngineUpdater.h"

#include "ModelChecker.h"
#include "ModelFile.h"
#include "PluginProcessor.h"
#include "Varelon.h"
#include "VarelonParameters.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace
{
constexpr int fadeOutPolls = 200;
constexpr auto fadeOutPollInterval = std::chrono::milliseconds(1);
// Loading and the preparation: far less than this for any model that could play in real time.
constexpr auto modelCheckTimeLimit = std::chrono::seconds(20);
const juce::Identifier idProperty{"id"};

juce::String fromUTF8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}
} // namespace

UpdateEngineJob::UpdateEngineJob(VarelonAudioProcessor& p, std::string path)
    : juce::ThreadPoolJob("UpdateEngineJob"), processor(p), modelPath(std::move(path))
{
}

juce::File UpdateEngineJob::modelFile() const
{
    const auto path = fromUTF8(modelPath);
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
    // Only a regular file: reading a FIFO or a device could block the loader for ever.
    const auto path = modelFile().getFullPathName().toStdString();
    if (!ModelFile::namesRegularFile(path))
        return jobHasFinished;

    // Waits while a scheduling or a prepareToPlay is under way.
    {
        const juce::ScopedLock sl(processor.engineLock);
    }
    processor.postModelLoading(true);

    // Whatever happens below, the engine ends neither loading nor muted.
    const juce::ScopeGuard finish{[this]
                                  {
                                      {
                                          const juce::ScopedLock sl(processor.engineLock);
                                      }
                                      processor.postModelLoading(false);
                                      processor.fadeState = 2;
                                  }};

    // Faults of the runtime's loader abort or hang the process that meets them: a file goes through the
    // checker's process first, while the current model plays on.
    const auto file = ModelFile::open(path);
    const auto check = file == nullptr
                           ? ModelCheck{false, "cannot open " + path + ": " + std::strerror(errno)}
                           : checkModel(
                                 *file, processor.getPreparedSampleRate(), processor.getPreparedBlockSize(),
                                 modelCheckTimeLimit, [this] { return processor.isShuttingDown(); },
                                 processor.modelCheckService.get());
    if (processor.isShuttingDown())
        return jobHasFinished;

    // From here on the job ends with a configured model, also when a newer load is waiting.
    processor.beginModelLoad();
    processor.fadeState = 1;
    for (int poll = 0; poll < fadeOutPolls && !processor.muted && !processor.isShuttingDown(); ++poll)
        std::this_thread::sleep_for(fadeOutPollInterval);

    processor.beginEngineBusy();
    const juce::ScopeGuard notBusy{[this] { processor.endEngineBusy(); }};
    processor.resetQueues();

    // The file read is the one checked: its open descriptor, not the path, which may name another by now.
    const auto entry = check.accepted ? processor.model->load(file->procPath())
                                      : "error loading the model\n" + check.message;
    processor.errorLogger->logMessage(fromUTF8(entry));
    processor.configureLoadedModel();
    return jobHasFinished;
}

bool asksForModelLoad(const juce::ValueTree& tree, const juce::Identifier& property)
{
    if (property.isNull())
        return false;
    return property == ID_SETSTATE_REQUEST ||
           tree.getProperty(idProperty).toString() == varelon_parameters::param_name_modelpath;
}
