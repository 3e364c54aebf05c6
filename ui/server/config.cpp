/*
 * Finds, and creates when missing, the folders below the settings folder that the file API works
 * in. Each Prepare method of Config calls prepareConfigSubDir and stores its path, which is empty
 * on failure.
 */
#include "config.h"

#include "file_system.h"
#include "paths.h"
#include "settings_folder.h"

#include <filesystem>
#include <system_error>

namespace varelon::server
{
ConfigSubDir prepareConfigSubDir(const std::string& sub)
{
    const auto base = varelon::settingsFolder();
    if (!base)
        return {{}, "neither $XDG_CONFIG_HOME nor $HOME is defined"};

    const auto path = cleanPath(*base + "/" + sub);
    const auto status = PathExists(path);
    // A failed status query returns its error with an empty path and creates nothing.
    if (!status.error.empty())
        return {{}, status.error};

    if (!status.exists)
    {
        // Ignored on purpose: the file API answers each request with the folder's real error.
        std::error_code ignored;
        // An existing non-folder at the path is left alone, since creation is attempted only when
        // nothing exists there.
        std::filesystem::create_directories(path, ignored);
    }
    return {path, {}};
}

std::string Config::PrepareModelDir()
{
    auto folder = prepareConfigSubDir("models");
    ModelDir = folder.path;
    return folder.error;
}

std::string Config::PreparePresetDir()
{
    auto folder = prepareConfigSubDir("presets");
    PresetDir = folder.path;
    return folder.error;
}

std::string Config::describe() const
{
    return "&{ModelDir:" + ModelDir + " PresetDir:" + PresetDir + "}";
}
} // namespace varelon::server
