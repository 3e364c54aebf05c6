#pragma once

#include "MessagePump.h"
#include "Screenshots.h"
#include <juce_gui_basics/juce_gui_basics.h>

#include <csignal>
#include <dlfcn.h>
#include <functional>
#include <vector>

namespace webview_test
{
/** The ids of this process's web-view helpers, as zombies too. Only the helpers: JUCE itself starts
    programs (gsettings, for the desktop's theme, when its Desktop starts) and stops waiting for one
    after 200 ms, so on a loaded machine one may still run, or stay a zombie, next to the helper.
*/
inline std::vector<int> helperProcesses()
{
    // The kernel keeps the first 15 characters of a program's name.
    const auto helperName = juce::String("varelon-webview-helper").substring(0, 15);
    std::vector<int> helpers;

    for (const auto& task : juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false))
        for (const auto& token :
             juce::StringArray::fromTokens(task.getChildFile("children").loadFileAsString(), false))
            if (const auto pid = token.getIntValue();
                pid > 0 && juce::File("/proc/" + token + "/comm").loadFileAsString().trim() == helperName)
                helpers.push_back(pid);

    return helpers;
}

/** True while the process exists, as a zombie too. */
inline bool processExists(int pid)
{
    return ::kill(pid, 0) == 0;
}

/** Outside a standalone application JUCE leaves Xlib's default error handler in place, which ends
    the process on any X error, and JUCE's windows raise harmless ones when no window manager runs
    (as under Xvfb). Ignore them, as JUCE does in the application.
*/
inline void ignoreXErrorsAsTheApplicationDoes()
{
    using ErrorHandler = int (*)(void*, void*);
    using SetErrorHandler = ErrorHandler (*)(ErrorHandler);

    if (auto* x11 = dlopen("libX11.so.6", RTLD_LAZY))
        if (auto set = reinterpret_cast<SetErrorHandler>(dlsym(x11, "XSetErrorHandler")))
            set([](void*, void*) { return 0; });
}

struct XErrorsIgnored
{
    XErrorsIgnored() { ignoreXErrorsAsTheApplicationDoes(); }
};

/** ctest runs tests in parallel on one shared display: the live web-view tests take turns, so
    their windows, clicks and screenshots never meet.
*/
struct DisplayTurn
{
    DisplayTurn() { lock.enter(); }
    ~DisplayTurn() { lock.exit(); }

    juce::InterProcessLock lock{"varelon-webview-live-tests"};
};

/** A borderless window that shows one component at the screen's bottom-right corner, away from
    the top-left corner and the centre where other tests' windows appear, and on top.
*/
class TestWindow : private XErrorsIgnored, private DisplayTurn, public juce::DocumentWindow
{
public:
    // The bases before DocumentWindow come first: its constructor creates the native window.
    explicit TestWindow(juce::Component& content)
        : juce::DocumentWindow("web view test", juce::Colours::black, 0)
    {
        setTitleBarHeight(0);
        setContentNonOwned(&content, false);

        const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
        setBounds(juce::Rectangle<int>(480, 320).withPosition(screen.getBottomRight() -
                                                              juce::Point<int>(480, 320)));
        setVisible(true);
        toFront(true);
    }
};
} // namespace webview_test
