#pragma once

#include <juce_data_structures/juce_data_structures.h>

/** The tree a restore installs, so that it always holds exactly the processor's own children.

    restored's root (its type and properties) with one child for each child of current, matched by type
    and "id": restored's first match, in restored's order, or else a copy of current's child, appended.
    Restored children that match nothing, or a child already taken, are left out. A host parameter
    ("PARAM") whose restored value is not a finite number keeps current's value.
    Message thread; current is a copy of the processor's tree with its host parameter values written back.
*/
juce::ValueTree withOwnChildren(const juce::ValueTree& restored, const juce::ValueTree& current);
