/*
 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 brindlecap_juce_web_ui
  vendor:             brindlecap
  version:            1.1.1
  name:               Web UI bridge
  description:        Shows a web page in a web view and keeps it in step with a plug-in's state tree.
  license:            Proprietary
  minimumCppStandard: 17
  dependencies:       juce_audio_processors, juce_gui_extra, juce_data_structures

 END_JUCE_MODULE_DECLARATION
*/

#pragma once
#define BRINDLECAP_JUCE_WEB_UI_H_INCLUDED

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "browser/brindlecap_BrowserComponent.h"
#include "router/brindlecap_BrowserIntegration.h"
#include "router/brindlecap_BrowserIntegrationClient.h"
#include "sync/brindlecap_BrowserValueTreeSynchroniser.h"
#include "plugin/brindlecap_BrowserIntegrationPluginClient.h"
