#pragma once

#include <string>

namespace varelon::server
{
/** A folder below the settings folder, or why there is none. */
struct ConfigSubDir
{
    std::string path;  ///< absolute and cleaned; empty on failure
    std::string error; ///< empty on success
};

/** The folder `sub` below the settings folder, created (with its parents, mode 0777 less the umask)
    when nothing exists there. Fails when there is no settings folder or its status query fails; a
    folder that cannot be created is no failure (the file API then reports the error).
    Any thread; touches the file system.
*/
ConfigSubDir prepareConfigSubDir(const std::string& sub);

/** The two folders the file API works in. */
struct Config
{
    std::string ModelDir;  ///< absolute path of the "models" folder
    std::string PresetDir; ///< absolute path of the "presets" folder

    /** Sets ModelDir from the "models" folder; returns the error, empty on success. Caller's thread. */
    std::string PrepareModelDir();

    /** Sets PresetDir from the "presets" folder; returns the error, empty on success. Caller's thread. */
    std::string PreparePresetDir();

    /** The configuration as one text: "&{ModelDir:<path> PresetDir:<path>}". Any thread. */
    std::string describe() const;
};
} // namespace varelon::server
