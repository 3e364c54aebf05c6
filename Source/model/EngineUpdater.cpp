#include "EngineUpdater.h"

#include "EscapedForLog.h"
#include "ModelCallGuard.h"
#include "ModelChecker.h"
#include "ModelFile.h"
#include "ModelPreparation.h"
#include "OwnThreadCall.h"
#include "PluginProcessor.h"
#include "VarelonParameters.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace
{
constexpr int fadeOutPolls = 200;
constexpr auto fadeOutPollInterval = std::chrono::milliseconds(1);
// How long a stopped load waits for a file-system call to return before it leaves the call behind: a copy
// sees the stop within one chunk, which a disk of 10 MiB/s reads in that time.
constexpr auto fileSystemStopGrace = std::chrono::milliseconds(100);
const juce::Identifier idProperty{"id"};

juce::String fromUTF8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

struct OpenedFile
{
    std::shared_ptr<ModelFile> file;
    int error = 0; // errno when file is null
};
} // namespace

UpdateEngineJob::UpdateEngineJob(VarelonAudioProcessor& p, std::string path, std::uint64_t loadStamp,
                                 std::shared_ptr<ModelFile> file)
    : juce::ThreadPoolJob("UpdateEngineJob"), processor(p), modelPath(std::move(path)), stamp(loadStamp),
      fileInUse(std::move(file))
{
}

UpdateEngineJob::~UpdateEngineJob() = default;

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
    const ModelCallGuard::Job running(processor.modelCalls);
    const juce::ScopeGuard ended{[this] { processor.loadEnded(stamp); }};
    if (shouldExit())
        return jobNeedsRunningAgain;

    auto file = fileInUse;
    std::string openFailure;
    if (file == nullptr)
    {
        const auto path = modelFile().getFullPathName().toStdString();
        // Only a regular file: reading a FIFO or a device could block the loader for ever.
        const auto regular = callFileSystem<bool>("the look-up of the model file", [path](const auto&)
                                                  { return ModelFile::namesRegularFile(path); });
        if (!regular.value_or(false) || shouldExit() || processor.isShuttingDown())
            return jobHasFinished;
        const auto opened = callFileSystem<OpenedFile>(
            "the copy of the model file",
            [path, calls = processor.modelCalls](const std::atomic<bool>& stopRequested)
            {
                // The deletion's request is seen at the next chunk, not only once the loader has polled.
                auto copy = ModelFile::open(path, [&stopRequested, &calls]
                                            { return stopRequested.load() || calls->isShuttingDown(); });
                const int error = errno;
                return OpenedFile{std::move(copy), error};
            });
        if (!opened.has_value() || shouldExit() || processor.isShuttingDown())
            return jobHasFinished;
        file = opened->file;
        if (file == nullptr)
            openFailure = std::string("cannot open the file: ") + std::strerror(opened->error);
    }

    // Waits while a scheduling or a prepareToPlay is under way.
    {
        const juce::ScopedLock sl(processor.engineLock);
    }
    processor.postModelLoading(true);
    const juce::ScopeGuard notLoading{[this] { processor.postModelLoading(false); }};

    // The runtime's faults abort or hang the process that meets them: the file is checked, while the model in
    // use plays on, at the settings it will be configured at.
    VarelonAudioProcessor::DeviceSettings settings;
    ModelCheck verdict{false, openFailure};
    while (file != nullptr)
    {
        settings = processor.deviceSettings();
        // Nothing is checked or played at settings that play nothing: the load waits for playable ones.
        if (!model_preparation::playableSettings(settings.sampleRate, settings.blockSize))
        {
            if (fileInUse == nullptr)
                processor.awaitDevice(modelPath, stamp);
            return jobHasFinished;
        }
        verdict = checkModel(
            *file, settings.sampleRate, settings.blockSize, processor.modelCheckTimeLimit,
            [this, generation = settings.generation] {
                return shouldExit() || processor.isShuttingDown() || processor.deviceChangedSince(generation);
            },
            processor.modelCheckService.get());
        // A newer load has been asked for, or the processor is going.
        if (shouldExit() || processor.isShuttingDown())
            return jobHasFinished;
        if (!processor.deviceChangedSince(settings.generation))
            break;
    }
    if (verdict.accepted)
        play(std::move(file), settings);
    else
        refused(verdict.message);
    return jobHasFinished;
}

template <typename Result>
std::optional<Result> UpdateEngineJob::callFileSystem(const char* what,
                                                      std::function<Result(const std::atomic<bool>&)> call)
{
    auto result = callOnOwnThread<Result>(
        std::move(call), [this] { return shouldExit() || processor.isShuttingDown(); }, fileSystemStopGrace);
    // Named, so that a disk that stopped answering is not taken for a model that hangs.
    if (!result.has_value() && processor.isShuttingDown())
        processor.noteLeftRunning(what, fileSystemStopGrace);
    return result;
}

std::string UpdateEngineJob::fileLine() const
{
    // The name is a stranger's: escaped, it cannot add lines of its own to the log.
    return "\nmodel file: " + escapedForLog(modelFile().getFullPathName().toStdString());
}

void UpdateEngineJob::refused(const std::string& reason)
{
    if (fileInUse == nullptr)
    {
        // Nothing that is heard changes: the model in use plays on.
        processor.errorLogger->logMessage(fromUTF8("error loading the model\n" + reason + fileLine()));
        processor.restoreModelPath(modelPath, stamp);
        return;
    }
    // The engine has been silent since the device changed; it goes on as with no model loaded.
    processor.errorLogger->logMessage(fromUTF8("error loading the model\n" + reason + fileLine() +
                                               "\nthe model in use does not play at the device's " +
                                               "new settings and is no longer played\n"));
    processor.dropModelInUse(fileInUse);
}

void UpdateEngineJob::play(std::shared_ptr<ModelFile> file,
                           const VarelonAudioProcessor::DeviceSettings& settings)
{
    const juce::ScopeGuard fadeIn{[this] { processor.fadeState = 2; }};
    processor.fadeState = 1;
    // A busy engine is silent already.
    for (int poll = 0;
         poll < fadeOutPolls && !processor.muted && !processor.engineBusy && !processor.isShuttingDown();
         ++poll)
        std::this_thread::sleep_for(fadeOutPollInterval);

    processor.beginEngineBusy();
    const juce::ScopeGuard notBusy{[this] { processor.endEngineBusy(); }};
    processor.resetQueues();

    // The bytes read are the ones checked: the open file's, not the path's, which may name another by now.
    const auto entry = processor.loadModelFile(*file);
    processor.errorLogger->logMessage(fromUTF8(entry.empty() ? entry : entry + fileLine()));
    if (entry.empty())
        processor.configureLoadedModel(std::move(file), modelPath, settings);
    else if (fileInUse == nullptr)
        processor.restoreModelPath(modelPath, stamp);
    else
        processor.dropModelInUse(fileInUse);
}

bool asksForModelLoad(const juce::ValueTree& tree, const juce::Identifier& property)
{
    if (property.isNull())
        return false;
    return property == ID_SETSTATE_REQUEST ||
           tree.getProperty(idProperty).toString() == varelon_parameters::param_name_modelpath;
}
