/*
 * Stores custom parameters as children of the state tree, each found by a linear scan for its id
 * property. Reads create a missing child with an undefined value. Writes to an unknown id are
 * ignored, and each write moves the child to the end of the tree.
 */
#include "ParameterManager.h"

// Indexed by CustomParameterTypes: customParam gives PARAMX, customHostParam gives PARAMP.
const juce::Identifier ParameterManager::CUSTOM_PARAMETER_TYPE_ARRAY[2]{"PARAMX", "PARAMP"};

namespace
{
const juce::Identifier idProperty{"id"};
const juce::Identifier valueProperty{"value"};

juce::ValueTree findChild(const juce::ValueTree& root, const juce::String& name)
{
    // Gives the first child whose id matches; an invalid tree when none does or the root has no
    // children.
    for (const auto& child : root)
        if (child.hasProperty(idProperty) && child.getProperty(idProperty) == juce::var(name))
            return child;
    return {};
}
} // namespace

ParameterManager::ParameterManager(juce::AudioProcessor& processor, juce::UndoManager* undoManager,
                                   const juce::Identifier& valueTreeType, ParameterLayout layout)
    : juce::AudioProcessorValueTreeState(processor, undoManager, valueTreeType, std::move(layout))
{
}

void ParameterManager::createAndAddCustomParam(const juce::String& name, const juce::var& defaultValue,
                                               CustomParameterTypes kind)
{
    auto root = state;
    // An invalid root or an existing id leaves the tree unchanged, so repeated calls never
    // duplicate a child.
    if (!root.isValid() || findChild(root, name).isValid())
        return;

    // Both properties are set before the child joins the tree, so listeners see one addition only.
    juce::ValueTree child{CUSTOM_PARAMETER_TYPE_ARRAY[kind]};
    child.setProperty(idProperty, name, nullptr);
    child.setProperty(valueProperty, defaultValue, nullptr);
    root.appendChild(child, nullptr);
}

juce::var ParameterManager::getCustomParamValue(const juce::String& name, CustomParameterTypes kind)
{
    const juce::ScopedLock scopedLock(lock);
    auto root = state;
    if (!root.isValid())
        return {};

    auto child = findChild(root, name);
    if (!child.isValid())
    {
        createAndAddCustomParam(name, juce::var::undefined(), kind);
        // Searched again because createAndAddCustomParam appends the child but returns nothing.
        child = findChild(root, name);
    }
    return child.getProperty(valueProperty);
}

void ParameterManager::setCustomParamValue(const juce::String& name, const juce::var& value,
                                           CustomParameterTypes)
{
    const juce::ScopedLock scopedLock(lock);
    auto root = state;
    auto child = findChild(root, name);
    if (!child.isValid())
        return;

    // The framework notifies only when the value differs in type or value; the move happens regardless.
    child.setProperty(valueProperty, value, nullptr);
    root.removeChild(child, nullptr);
    root.appendChild(child, nullptr);
}
