// varelon_webview_xtest_input: sends real X input events for the live web-view tests, which must
// not include X11 headers themselves.
//
//   varelon_webview_xtest_input click <x> <y>     moves the pointer there and clicks button 1
//   varelon_webview_xtest_input drag <x> <y> <x2> <y2>
//                                                 presses button 1 at x y, moves in steps to x2 y2
//                                                 and releases it there
//   varelon_webview_xtest_input type <text>       types lower-case letters
//   varelon_webview_xtest_input ctrl <letter>     presses Ctrl and the letter together

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
void pressKey(Display* display, KeySym symbol, bool withControl)
{
    const auto control = XKeysymToKeycode(display, XK_Control_L);
    const auto key = XKeysymToKeycode(display, symbol);

    if (withControl)
        XTestFakeKeyEvent(display, control, True, CurrentTime);

    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);

    if (withControl)
        XTestFakeKeyEvent(display, control, False, CurrentTime);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return EXIT_FAILURE;

    auto* display = XOpenDisplay(nullptr);

    if (display == nullptr)
        return EXIT_FAILURE;

    const std::string command = argv[1];

    if (command == "click" && argc == 4)
    {
        XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
    }
    else if (command == "drag" && argc == 6)
    {
        const int from[] = {std::atoi(argv[2]), std::atoi(argv[3])},
                  to[] = {std::atoi(argv[4]), std::atoi(argv[5])};
        constexpr int steps = 10;

        XTestFakeMotionEvent(display, -1, from[0], from[1], CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);

        // In steps, with a round trip each, so that the receiver sees a drag and not a jump.
        for (int step = 1; step <= steps; ++step)
        {
            XTestFakeMotionEvent(display, -1, from[0] + (to[0] - from[0]) * step / steps,
                                 from[1] + (to[1] - from[1]) * step / steps, CurrentTime);
            XSync(display, False);
        }

        XTestFakeButtonEvent(display, 1, False, CurrentTime);
    }
    else if (command == "type")
    {
        for (const auto* c = argv[2]; *c != 0; ++c)
            pressKey(display, static_cast<KeySym>(*c), false);
    }
    else if (command == "ctrl" && std::strlen(argv[2]) == 1)
    {
        pressKey(display, static_cast<KeySym>(argv[2][0]), true);
    }
    else
    {
        XCloseDisplay(display);
        return EXIT_FAILURE;
    }

    XSync(display, False);
    XCloseDisplay(display);
    return EXIT_SUCCESS;
}
