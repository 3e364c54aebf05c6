#pragma once

#include "PluginProcessor.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class ModelFile;

/** The model load job: checks the file at the device's settings and, if the check accepts it, fades the
    output out, loads the file into the model wrapper, configures and warms it up, takes its latency and
    fades back in, with "is_model_loading" true meanwhile. A file the check refuses changes nothing that
    is heard.

    Queued by the processor on its loader pool, which owns it. The processor outlives it: its destructor
    asks the job to stop and waits for it to end (or leaves behind a model call that never returns).
*/
class UpdateEngineJob : public juce::ThreadPoolJob
{
public:
    /** Message or loader thread. A load of the file at path (UTF-8); with fileInUse, the model in use
        checked and loaded again from the bytes it came from, at the device's new settings. loadStamp
        tells the processor which of its loads this is.
    */
    UpdateEngineJob(VarelonAudioProcessor& processor, std::string path, std::uint64_t loadStamp,
                    std::shared_ptr<ModelFile> fileInUse = {});
    ~UpdateEngineJob() override;

    /** Loader thread; blocks for the whole load, most of it in the model check. A stop request ends the
        check at once; a load past its check ends with a configured model. At device settings that play
        nothing the job ends without a check, and the processor makes the load again at playable ones.
    */
    JobStatus runJob() override;

private:
    juce::File modelFile() const;
    /** Loader thread. Makes a file-system call of the load on a thread of its own, which a stop request
        leaves behind should the call not return in time: a file system that stopped answering blocks its
        callers past any signal. nullopt when left behind; what names the call in the log then.
    */
    template <typename Result>
    std::optional<Result> callFileSystem(const char* what,
                                         std::function<Result(const std::atomic<bool>& stopRequested)> call);
    /** The error log's line that names the file: "\nmodel file: " and its full path, escaped. */
    std::string fileLine() const;
    void refused(const std::string& reason);
    void play(std::shared_ptr<ModelFile> file, const VarelonAudioProcessor::DeviceSettings& settings);

    VarelonAudioProcessor& processor;
    const std::string modelPath;
    const std::uint64_t stamp;
    const std::shared_ptr<ModelFile> fileInUse;

    JUCE_DECLARE_NON_COPYABLE(UpdateEngineJob)
};

/** Whether a property change of the state tree asks for a model load: HOST_SETSTATE_REQUEST, or any
    property of the child whose "id" is "model_path". The thread that changed the tree; never blocks.
*/
bool asksForModelLoad(const juce::ValueTree& tree, const juce::Identifier& property);
