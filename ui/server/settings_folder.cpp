#include "settings_folder.h"

#include <cstdlib>

namespace varelon
{
namespace
{
std::optional<std::string> environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}
} // namespace

std::optional<std::string> settingsFolder()
{
    // The XDG base directory rule: the folder that plays the role of macOS's "Application Support".
    // A relative value is invalid there and ignored, so the folder never depends on the working folder.
    if (auto config = environmentValue("XDG_CONFIG_HOME"); config && config->front() == '/')
        return *config + "/Fenwa/Varelon";
    if (auto home = environmentValue("HOME"))
        return *home + "/.config/Fenwa/Varelon";
    return std::nullopt;
}
} // namespace varelon
