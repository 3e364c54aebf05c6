#pragma once

#include "MessagePump.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** Writes a screenshot of the whole screen to the file (ImageMagick's import). */
inline bool saveScreenshot(const juce::File& file)
{
    juce::ChildProcess import;
    return import.start(juce::StringArray{"import", "-window", "root", file.getFullPathName()}) &&
           import.waitForProcessToFinish(30000) && import.getExitCode() == 0 && file.existsAsFile();
}

/** A screenshot of the whole screen, or an invalid image when none could be taken. */
inline juce::Image screenshotNow()
{
    const juce::TemporaryFile file(".png");
    return saveScreenshot(file.getFile()) ? juce::ImageFileFormat::loadFrom(file.getFile()) : juce::Image();
}

/** True once a screenshot passes the check. The message loop runs between screenshots, so windows
    keep painting; the guard only stops a hang. Message thread only.
*/
inline bool screenshotUntil(const std::function<bool(const juce::Image&)>& check, int guardMs = 20000)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(guardMs);

    do
    {
        pumpFor(100);
        if (const auto image = screenshotNow(); image.isValid() && check(image))
            return true;
    } while (juce::Time::getMillisecondCounter() < end);

    return false;
}

/** True once the screen shows the colour (as "RRGGBB") at the point. */
inline bool screenShows(juce::Point<int> point, const juce::String& colour, int guardMs = 20000)
{
    return screenshotUntil([&](const juce::Image& image)
                           { return image.getPixelAt(point.x, point.y).toDisplayString(false) == colour; },
                           guardMs);
}

/** True once the screen shows, over the area, what an earlier screenshot showed there: all but
    one pixel in 500, which lets the edges of controls drawn for an inactive window differ.
*/
inline bool screenShowsAgain(const juce::Image& before, juce::Rectangle<int> area, int guardMs = 20000)
{
    return screenshotUntil(
        [&](const juce::Image& image)
        {
            auto different = 0;
            for (auto y = area.getY(); y < area.getBottom(); ++y)
                for (auto x = area.getX(); x < area.getRight(); ++x)
                    different += image.getPixelAt(x, y) != before.getPixelAt(x, y) ? 1 : 0;
            return different <= area.getWidth() * area.getHeight() / 500;
        },
        guardMs);
}
