#pragma once

#include "ParentConnection.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>

namespace varelon::webview_helper
{
/** The web view inside a GtkPlug embedded in the parent's host window, driven by the parent's
    frames and reporting the page's events back to it.

    GLib main thread only. Leaves the GTK main loop when the parent hangs up, asks it to quit, or
    the embedding window goes away.
*/
class HelperWebView
{
public:
    /** Takes ownership of the socket; embeds itself into hostWindow at once. */
    HelperWebView(Window hostWindow, int parentSocket);
    ~HelperWebView();

private:
    void handle(const webview_protocol::Frame& frame);
    void load(const webview_protocol::Frame& frame);
    void decide(const webview_protocol::Frame& frame);
    void answerFileChooser(const webview_protocol::Frame& frame);

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
    static void onClose(WebKitWebView*, gpointer);
    static gboolean onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest*, gpointer);
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
    static gboolean onKeyPress(GtkWidget*, GdkEventKey*, gpointer);
    static void onPlugDestroyed(GtkWidget*, gpointer);

    ParentConnection parent;
    GtkWidget* plug = nullptr;
    WebKitWebView* webView = nullptr; // owned by the plug

    // Requests held (with a reference) until the parent answers, keyed by the id sent with them.
    std::map<std::uint64_t, WebKitPolicyDecision*> pendingDecisions;
    std::map<std::uint64_t, WebKitFileChooserRequest*> pendingFileChoosers;
    std::uint64_t lastRequestId = 0;

    // WebKit reports a finished load after a failed one; the parent hears only of the failure.
    bool currentLoadFailed = false;
};
} // namespace varelon::webview_helper
