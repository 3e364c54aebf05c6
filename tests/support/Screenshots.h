#pragma once

#include "MessagePump.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** Writes a screenshot of the whole screen to the file (ImageMagick's import). */
inline bool saveScreenshot(const juce::File& file)
{
    juce::ChildProcess import;
    return import.start(juce::StringArray{"import", "-window", "root", file.getFullPathName()}) &&
           import.waitForProcessToFinish(30000) && import.getExitCode() == 0 && file.existsAsFile();
}

/** True once a screenshot shows the colour (as "RRGGBB") at the point on the screen. The message
    loop runs between screenshots, so windows keep painting; the guard only stops a hang.
    Message thread only.
*/
inline bool screenShows(juce::Point<int> point, const juce::String& colour, int guardMs = 20000)
{
    const juce::TemporaryFile file(".png");
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(guardMs);

    do
    {
        pumpFor(100);
        if (saveScreenshot(file.getFile()) && juce::ImageFileFormat::loadFrom(file.getFile())
                                                      .getPixelAt(point.x, point.y)
                                                      .toDisplayString(false) == colour)
            return true;
    } while (juce::Time::getMillisecondCounter() < end);

    return false;
}
