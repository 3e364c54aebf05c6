#include "brindlecap_juce_web_ui.h"

#include "browser/brindlecap_BrowserComponent.cpp"
