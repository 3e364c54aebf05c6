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
/** The ids of this process's child processes. */
inline std::vector<int> childProcesses()
{
    std::vector<int> children;

    for (const auto& task : juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false))
        for (const auto& token :
             juce::StringArray::fromTokens(task.getChildFile("children").loadFileAsString(), false))
            if (token.getIntValue() > 0)
                children.push_back(token.getIntValue());

    return children;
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
