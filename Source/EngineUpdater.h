#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <string>

class VarelonAudioProcessor;

/** The model load job: fades the output out, loads the file into the model wrapper, configures and
    warms it up, takes its latency and fades back in, with "is_model_loading" true meanwhile.

    Queued by VarelonAudioProcessor::updateEngine on the processor's loader pool, which owns it.
    The processor outlives it: its destructor asks the job to stop and waits for it to end.
*/
class UpdateEngineJob : public juce::ThreadPoolJob
{
public:
    /** Message thread. Keeps a copy of the path (UTF-8). */
    UpdateEngineJob(VarelonAudioProcessor& processor, std::string path);

    /** Loader thread; blocks for the whole load, most of it in the model checker's process.
        A stop request is honoured at the start only; a load that has begun ends with a configured model.
        The processor's destruction ends the check, the fade-out wait and the warm-up early.
    */
    JobStatus runJob() override;

private:
    juce::File modelFile() const;

    VarelonAudioProcessor& processor;
    const std::string modelPath;

    JUCE_DECLARE_NON_COPYABLE(UpdateEngineJob)
};

/** Whether a property change of the state tree asks for a model load: HOST_SETSTATE_REQUEST, or any
    property of the child whose "id" is "model_path". The thread that changed the tree; never blocks.
*/
bool asksForModelLoad(const juce::ValueTree& tree, const juce::Identifier& property);
