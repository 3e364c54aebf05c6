// varelon-webview-helper: shows the web UI for WebViewComponent inside the parent's window, so that
// the application itself never links GTK or WebKit.
//
// Usage: varelon-webview-helper <host window id> <parent pid>, with the socket to the parent on
// descriptor 3 (see WebViewProtocol.h).

#include "HelperWebView.h"

#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3)
        return EXIT_FAILURE;

    // Never outlive the parent, even if it dies before it could tell us to quit.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    if (getppid() != static_cast<pid_t>(std::strtol(argv[2], nullptr, 10)))
        return EXIT_FAILURE;

    // The parent's window is an X11 window; WebKit on any other backend cannot embed into it.
    gdk_set_allowed_backends("x11");

    // WebKit's DMA-BUF renderer leaves areas of an embedded window blank when they are exposed
    // without a new frame (a dialog closing over the page, the parent moving our window): only
    // the X11 renderer draws them again from its backing store. A user's own choice stands.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);

    if (!gtk_init_check(nullptr, nullptr))
        return EXIT_FAILURE;

    // The page is dark; what the toolkit draws for it, such as the open list of a drop-down, follows it
    // (the engine takes neither the page's colour scheme nor its option colours there).
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    {
        varelon::webview_helper::HelperWebView view(static_cast<Window>(std::strtoul(argv[1], nullptr, 10)),
                                                    varelon::webview_protocol::helperSocketDescriptor);
        gtk_main();
    }

    return EXIT_SUCCESS;
}
