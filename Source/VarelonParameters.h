#pragma once

#include <juce_data_structures/juce_data_structures.h>

// Every file that includes this holds its own copies (namespace-scope consts have internal linkage).
static const juce::Identifier ID_SETSTATE_REQUEST{"HOST_SETSTATE_REQUEST"};

namespace varelon_parameters
{
const juce::String param_name_p1{"p1"};
const juce::String param_name_p2{"p2"};
const juce::String param_name_p3{"p3"};
const juce::String param_name_p4{"p4"};
const juce::String param_name_wetgain{"wet_gain"};
const juce::String param_name_drygain{"dry_gain"};
const juce::String param_name_inputgain{"input_gain"};
const juce::String param_name_outputgain{"output_gain"};
const juce::String param_name_modelpath{"model_path"};
const juce::String param_name_instanceid{"instance_id"};
const juce::String param_name_pluginversion{"plugin_version"};
const juce::String param_name_sdkversion{"sdk_version"};
const juce::String param_name_modelid{"model_id"};
const juce::String param_name_presetid{"preset_id"};
const juce::String param_name_is_model_loading{"is_model_loading"};

/** The model path held by a "model_path" value. A value that was never set reads as void or
    undefined, and comes back from a saved state as the text "undefined": all of them mean no path.
    Any thread; allocates.
*/
inline juce::String modelPathText(const juce::var& value)
{
    if (value.isVoid() || value.isUndefined())
        return {};
    const auto text = value.toString();
    return text == "undefined" ? juce::String() : text;
}
} // namespace varelon_parameters
