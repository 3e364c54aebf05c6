#include "brindlecap_juce_web_ui.h"

#include "browser/brindlecap_BrowserComponent.cpp"
#include "router/brindlecap_BrowserIntegration.cpp"
#include "router/brindlecap_BrowserIntegrationClient.cpp"
#include "sync/brindlecap_BrowserValueTreeSynchroniser.cpp"
#include "plugin/brindlecap_BrowserIntegrationPluginClient.cpp"
