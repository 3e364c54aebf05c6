#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>

/** Points XDG_CONFIG_HOME at a fresh temporary folder for the life of a test, so that the
    processor's error log and the server's folders never touch the user's own.
*/
class TempSettingsFolder
{
public:
    TempSettingsFolder()
        : folder(juce::File::createTempFile("varelon-settings"))
    {
        folder.createDirectory();
        setenv("XDG_CONFIG_HOME", folder.getFullPathName().toRawUTF8(), 1);
    }

    ~TempSettingsFolder() { folder.deleteRecursively(); }

    juce::File varelonFolder() const { return folder.getChildFile("Fenwa/Varelon"); }

    const juce::File folder;
};
