/* Asks the top-level window whose name is argv[1] to close, the way a window manager's close button does
   (a WM_DELETE_WINDOW client message). Exits 1 when no such window shows up within thirty seconds.

   It prints "ready" once it has created the two atoms; start the application only then: JUCE looks them up
   without creating them, and a bare Xvfb without a window manager has none until a client makes them. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Windows come and go while we look (the application makes short-lived ones too): a request about one
   that is gone fails, and the default handler would end us for it. */
static int ignoreError(Display* display, XErrorEvent* error)
{
    (void) display;
    (void) error;
    return 0;
}

static Window findWindow(Display* display, Window parent, const char* name)
{
    Window root, parentOut, *children = NULL;
    unsigned int count = 0;
    // The raw WM_NAME bytes: JUCE sets it as UTF8_STRING, which XFetchName does not return.
    XTextProperty windowName;
    if (XGetWMName(display, parent, &windowName) && windowName.value != NULL)
    {
        const int matches = strcmp((const char*) windowName.value, name) == 0;
        XFree(windowName.value);
        if (matches)
            return parent;
    }
    Window found = 0;
    if (XQueryTree(display, parent, &root, &parentOut, &children, &count))
    {
        for (unsigned int i = 0; i < count && found == 0; ++i)
            found = findWindow(display, children[i], name);
        if (children != NULL)
            XFree(children);
    }
    return found;
}

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: close_window NAME\n");
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (display == NULL)
        return 2;

    XSetErrorHandler(ignoreError);

    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);

    Window window = 0;
    for (int attempt = 0; attempt < 300 && window == 0; ++attempt)
    {
        window = findWindow(display, DefaultRootWindow(display), argv[1]);
        if (window == 0)
            usleep(100 * 1000);
    }
    if (window == 0)
        return 1;

    // A message that arrives before the window is mapped finds no one to handle it. A window of that
    // name that went away is looked for again.
    XWindowAttributes attributes;
    for (int attempt = 0; attempt < 300; ++attempt)
    {
        if (window != 0 && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
            break;
        if (window == 0 || !XGetWindowAttributes(display, window, &attributes))
            window = findWindow(display, DefaultRootWindow(display), argv[1]);
        usleep(100 * 1000);
    }
    if (window == 0)
        return 1;
    usleep(500 * 1000);

    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) deleteWindow;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return 0;
}
