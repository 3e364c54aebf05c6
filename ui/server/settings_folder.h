#pragma once

#include <optional>
#include <string>

namespace varelon
{
/** The folder where Varelon keeps its error log, models and presets:
    $XDG_CONFIG_HOME (or $HOME/.config when that is unset, empty or relative) followed by "/Fenwa/Varelon".
    Empty when neither variable gives a folder. Any thread; reads the environment only.
*/
std::optional<std::string> settingsFolder();
} // namespace varelon
