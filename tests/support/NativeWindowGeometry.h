#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Where the page's native window really is: the X window that the web view inside `component`
    embeds, in the pixels of the top-level native window that holds it (found through the X
    server, not through component bounds). Empty while nothing is embedded. Message thread only.
*/
juce::Rectangle<int> embeddedWindowInTopLevel(juce::Component& component);
