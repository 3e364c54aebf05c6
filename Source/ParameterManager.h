#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** The processor's state tree: the framework's parameter state for the host parameters, plus
    custom parameters (PARAMX children with "id" and "value") that the host never sees.
    Lives exactly as long as the processor that owns it.
*/
class ParameterManager : public juce::AudioProcessorValueTreeState
{
public:
    /** Selects the child type from CUSTOM_PARAMETER_TYPE_ARRAY, by position. */
    enum CustomParameterTypes
    {
        customParam,
        customHostParam
    };

    static const juce::Identifier CUSTOM_PARAMETER_TYPE_ARRAY[2];

    ParameterManager(juce::AudioProcessor& processor, juce::UndoManager* undoManager,
                     const juce::Identifier& valueTreeType, ParameterLayout layout);

    /** Appends a child with this id and value unless some child already has the id.
        Takes no lock: constructor only, or from getCustomParamValue with the lock held.
    */
    void createAndAddCustomParam(const juce::String& name, const juce::var& defaultValue,
                                 CustomParameterTypes kind);

    /** A copy of the value of the child with this id; a missing child is created with the undefined value.
        Message thread; takes the manager's lock.
    */
    juce::var getCustomParamValue(const juce::String& name, CustomParameterTypes kind);

    /** Sets the value of the child with this id and moves the child to the end of the tree.
        Listeners see a property change (only when the value or its type differs), a removal and an addition.
        Does nothing for an unknown id. Message thread; takes the manager's lock for the whole change.
    */
    void setCustomParamValue(const juce::String& name, const juce::var& value, CustomParameterTypes kind);

private:
    juce::CriticalSection lock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ParameterManager)
};
