/*
 * Builds the tree a state restore installs. It pairs each restored child with the first unused
 * current child of the same type and id, and marks paired current children so none is used twice.
 * It then appends copies of the current children left unpaired.
 */
#include "RestoredTree.h"

#include <cmath>
#include <vector>

namespace
{
const juce::Identifier idProperty{"id"};
const juce::Identifier valueProperty{"value"};
const juce::Identifier hostParameterType{"PARAM"};

bool sameChild(const juce::ValueTree& a, const juce::ValueTree& b)
{
    // A child without an id never matches, not even another child without one.
    return a.getType() == b.getType() && a.hasProperty(idProperty) && a[idProperty] == b[idProperty];
}

// The framework reads a host parameter's value as a float: "nan", "inf" or 1e39 would reach the audio path.
bool holdsFiniteValue(const juce::ValueTree& child)
{
    return std::isfinite(static_cast<float>(child[valueProperty]));
}
} // namespace

juce::ValueTree withOwnChildren(const juce::ValueTree& restored, const juce::ValueTree& current)
{
    juce::ValueTree result(restored.getType());
    result.copyPropertiesFrom(restored, nullptr);
    // taken[i] is set once current's child i is paired, so a later restored duplicate finds
    // nothing left and is dropped.
    std::vector<bool> taken(static_cast<size_t>(current.getNumChildren()), false);
    for (const auto& child : restored)
        for (int i = 0; i < current.getNumChildren(); ++i)
        {
            const auto own = current.getChild(i);
            if (taken[static_cast<size_t>(i)] || !sameChild(child, own))
                continue;
            taken[static_cast<size_t>(i)] = true;
            auto kept = child.createCopy();
            // For example, a restored PARAM whose value is "nan" or "1e39" takes current's value
            // text instead.
            if (kept.getType() == hostParameterType && !holdsFiniteValue(kept))
                kept.setProperty(valueProperty, own[valueProperty].toString(), nullptr);
            result.appendChild(kept, nullptr);
            break;
        }
    for (int i = 0; i < current.getNumChildren(); ++i)
        if (!taken[static_cast<size_t>(i)])
            result.appendChild(current.getChild(i).createCopy(), nullptr);
    return result;
}
