/*
 * Runs the helper's side of the web view. It builds a WebKit view inside a GtkPlug embedded in the
 * parent's X window, turns each frame from the parent into a WebKit call, and reports page events
 * back as frames. Navigation decisions and file-chooser requests share one id counter and are
 * held, with a reference, in maps keyed by that id until the parent answers through decide or
 * answerFileChooser; the destructor refuses or cancels whatever is still held. currentLoadFailed
 * links onLoadFailed to onLoadChanged, so that a load is reported as failed or finished but not
 * both. Once the plug is destroyed, webView is null and every frame but quit is ignored.
 */
#include "HelperWebView.h"

#include "EditingShortcuts.h"
#include "ScriptValueJson.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

namespace varelon::webview_helper
{
using webview_protocol::Frame;
using webview_protocol::MessageType;

namespace
{
// The URL the navigation would load, or empty text when WebKit gives none, so the frame always
// carries its url field.
std::string requestUri(WebKitNavigationPolicyDecision* decision)
{
    auto* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    const auto* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri != nullptr ? uri : "";
}

// A load that was replaced by another, or a navigation that the parent refused, is no failure.
bool isCancellation(const GError* error)
{
    // A null error matches neither, so onLoadFailed treats it as a real failure and reports
    // "Unknown error".
    return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
           g_error_matches(error, WEBKIT_POLICY_ERROR,
                           WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

// The parent has sized its host window before starting us. A plug that showed at its own default
// size (200 by 200) after the parent had sized it would stay that small until the next resize.
void fitToHost(GtkWidget* plug, Window hostWindow)
{
    auto* display = gdk_display_get_default();
    Window root = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;

    // The host window may already be gone. The trap swallows the X error, XGetGeometry then
    // returns 0, and the plug keeps its default size.
    gdk_x11_display_error_trap_push(display);
    const auto found = XGetGeometry(GDK_DISPLAY_XDISPLAY(display), hostWindow, &root, &x, &y, &width, &height,
                                    &border, &depth);
    gdk_x11_display_error_trap_pop_ignored(display);

    if (found != 0)
    {
        // X reports device pixels but GTK sizes in logical ones: a 1600 by 1200 host at scale 2
        // gives a default size of 800 by 600. The max keeps a scale of 0 from dividing by zero.
        const auto scale = std::max(1, gtk_widget_get_scale_factor(plug));
        gtk_window_set_default_size(GTK_WINDOW(plug), static_cast<int>(width) / scale,
                                    static_cast<int>(height) / scale);
    }
}

// The id text that the parent echoed is parsed; text that is no number parses as 0, which no
// request holds, since ids are pre-incremented from 0. The entry is erased, so a second answer
// with the same id finds nothing, and the caller takes over the held reference.
template <typename Request>
Request* takePending(std::map<std::uint64_t, Request*>& pending, const std::string& idText)
{
    const auto found = pending.find(std::strtoull(idText.c_str(), nullptr, 10));

    if (found == pending.end())
        return nullptr;

    auto* request = found->second;
    pending.erase(found);
    return request;
}
} // namespace

// parent is the first member, so it is built first; its frames go to handle, and a hang-up or
// malformed stream quits the GTK main loop.
HelperWebView::HelperWebView(Window hostWindow, int parentSocket)
    : parent(
          parentSocket, [this](const Frame& frame) { handle(frame); }, [] { gtk_main_quit(); })
{
    auto* contentManager = webkit_user_content_manager_new();
    // Connect before registering, so that no message can arrive unheard.
    g_signal_connect(contentManager, "script-message-received::juce", G_CALLBACK(onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(contentManager, "juce");

    // The view is built with the content manager, and the local reference is dropped on the next
    // line.
    webView = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(contentManager));
    g_object_unref(contentManager);

    g_signal_connect(webView, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(webView, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(webView, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(webView, "close", G_CALLBACK(onClose), this);
    g_signal_connect(webView, "run-file-chooser", G_CALLBACK(onRunFileChooser), this);
    g_signal_connect(webView, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    g_signal_connect(webView, "key-press-event", G_CALLBACK(onKeyPress), this);
    // Lets window.open run without a user gesture, so such requests reach decide-policy as
    // new-window actions, which onDecidePolicy refuses and reports.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(webView),
                                                                  TRUE);

    // fitToHost runs before gtk_widget_show_all, so the plug first shows at the host's size.
    plug = gtk_plug_new(hostWindow);
    fitToHost(plug, hostWindow);
    g_signal_connect(plug, "destroy", G_CALLBACK(onPlugDestroyed), this);
    gtk_container_add(GTK_CONTAINER(plug), GTK_WIDGET(webView));
    gtk_widget_show_all(plug);
}

HelperWebView::~HelperWebView()
{
    // Every held request is answered before its reference goes, so WebKit is never left waiting on
    // one.
    for (auto& [id, decision] : pendingDecisions)
    {
        webkit_policy_decision_ignore(decision);
        g_object_unref(decision);
    }

    for (auto& [id, request] : pendingFileChoosers)
    {
        webkit_file_chooser_request_cancel(request);
        g_object_unref(request);
    }

    // The handlers are disconnected first, so that destroying the plug does not run
    // onPlugDestroyed on this object while it is being destroyed. plug is already null if the host
    // destroyed it.
    if (plug != nullptr)
    {
        g_signal_handlers_disconnect_by_data(plug, this);
        gtk_widget_destroy(plug);
    }
}

void HelperWebView::handle(const Frame& frame)
{
    // quit is honoured even after the plug is gone; every other message needs the view.
    if (frame.type == MessageType::quit)
    {
        gtk_main_quit();
        return;
    }

    if (webView == nullptr)
        return;

    switch (frame.type)
    {
    case MessageType::loadUrl:
        load(frame);
        break;
    case MessageType::runScript:
        // No callback: results and errors in the page are not looked at.
        webkit_web_view_evaluate_javascript(webView, frame.field(0).c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        break;
    case MessageType::stop:
        webkit_web_view_stop_loading(webView);
        break;
    case MessageType::goBack:
        webkit_web_view_go_back(webView);
        break;
    case MessageType::goForward:
        webkit_web_view_go_forward(webView);
        break;
    case MessageType::reload:
        webkit_web_view_reload(webView);
        break;
    case MessageType::navigationDecision:
        decide(frame);
        break;
    case MessageType::filesChosen:
        answerFileChooser(frame);
        break;
    default:
        break; // a newer parent's message: nothing to do
    }
}

void HelperWebView::load(const Frame& frame)
{
    // Fields after the URL come in name and value pairs. The i + 1 bound drops an unpaired last
    // field: url, name, value and a stray fourth field give one header. replace keeps the last
    // value of a repeated name.
    auto* request = webkit_uri_request_new(frame.field(0).c_str());

    if (auto* headers = webkit_uri_request_get_http_headers(request))
        for (std::size_t i = 1; i + 1 < frame.fields.size(); i += 2)
            soup_message_headers_replace(headers, frame.fields[i].c_str(), frame.fields[i + 1].c_str());

    webkit_web_view_load_request(webView, request);
    g_object_unref(request);
}

void HelperWebView::decide(const Frame& frame)
{
    if (auto* decision = takePending(pendingDecisions, frame.field(0)))
    {
        // Anything other than exactly "1", including a missing field, refuses the navigation.
        if (frame.field(1) == "1")
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);

        // Drops the reference taken in onDecidePolicy.
        g_object_unref(decision);
    }
}

void HelperWebView::answerFileChooser(const Frame& frame)
{
    auto* request = takePending(pendingFileChoosers, frame.field(0));

    if (request == nullptr)
        return;

    // A frame with only the id cancels the request. Otherwise the paths go in a null-terminated
    // array whose pointers stay valid while frame lives.
    if (frame.fields.size() > 1)
    {
        std::vector<const gchar*> paths;

        for (std::size_t i = 1; i < frame.fields.size(); ++i)
            paths.push_back(frame.fields[i].c_str());

        paths.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, paths.data());
    }
    else
    {
        webkit_file_chooser_request_cancel(request);
    }

    g_object_unref(request);
}

gboolean HelperWebView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self)
{
    auto& view = *static_cast<HelperWebView*>(self);

    switch (type)
    {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    {
        // Held until the parent's owner has decided; WebKit waits for it meanwhile. A navigation
        // that the parent never hears of (its URL is too large to send) is refused at once.
        const auto id = ++view.lastRequestId;

        // send also fails when the parent is gone, so the navigation is refused rather than held
        // with nobody to answer it.
        if (!view.parent.send(MessageType::decideNavigation,
                              {std::to_string(id), requestUri(WEBKIT_NAVIGATION_POLICY_DECISION(decision))}))
        {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }

        // Returning TRUE leaves the decision open. The extra reference keeps it alive until decide
        // or the destructor answers it and drops the reference.
        view.pendingDecisions[id] = WEBKIT_POLICY_DECISION(g_object_ref(decision));
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        view.parent.send(MessageType::newWindowRequested,
                         {requestUri(WEBKIT_NAVIGATION_POLICY_DECISION(decision))});
        return TRUE;
    // Other decision types, such as responses, return FALSE and get WebKit's default handling.
    default:
        return FALSE;
    }
}

void HelperWebView::onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer self)
{
    auto& view = *static_cast<HelperWebView*>(self);

    if (event == WEBKIT_LOAD_STARTED)
    {
        // Cleared at each start, so a failure of the previous load does not hide this load's
        // finish.
        view.currentLoadFailed = false;
    }
    else if (event == WEBKIT_LOAD_FINISHED && !view.currentLoadFailed)
    {
        const auto* uri = webkit_web_view_get_uri(webView);
        view.parent.send(MessageType::loadFinished, {uri != nullptr ? uri : ""});
    }
}

gboolean HelperWebView::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self)
{
    auto& view = *static_cast<HelperWebView*>(self);
    // Set even for a cancellation, so a cancelled load reports neither a failure nor a finish.
    view.currentLoadFailed = true;

    if (!isCancellation(error))
        view.parent.send(MessageType::loadFailed, {error != nullptr ? error->message : "Unknown error"});

    return TRUE; // the parent shows its own error page
}

void HelperWebView::onClose(WebKitWebView*, gpointer self)
{
    static_cast<HelperWebView*>(self)->parent.send(MessageType::closeRequested);
}

gboolean HelperWebView::onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self)
{
    auto& view = *static_cast<HelperWebView*>(self);
    // The counter is shared with navigation decisions, so an id names at most one held request
    // across both maps.
    const auto id = ++view.lastRequestId;
    // The request is held until a filesChosen frame answers it or the destructor cancels it.
    view.pendingFileChoosers[id] = WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request));
    view.parent.send(
        MessageType::chooseFiles,
        {std::to_string(id), webkit_file_chooser_request_get_select_multiple(request) ? "1" : "0"});
    return TRUE;
}

void HelperWebView::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer self)
{
    // The page is gone; the parent treats it like a failed load, so the user sees why.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        static_cast<HelperWebView*>(self)->parent.send(MessageType::loadFailed,
                                                       {"The web page's process ended unexpectedly."});
}

void HelperWebView::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self)
{
    // The limit is the largest single field, so any JSON that is accepted fits in one
    // scriptMessage frame.
    auto converted = postedObjectToJson(webkit_javascript_result_get_js_value(result),
                                        webview_protocol::maxSingleFieldBytes);

    // A refusal of notAnObject is dropped silently; only the other reasons are written to standard
    // error.
    if (auto* json = std::get_if<std::string>(&converted))
        static_cast<HelperWebView*>(self)->parent.send(MessageType::scriptMessage, {*json});
    else if (const auto reason = std::get<RefusedMessage>(converted); reason != RefusedMessage::notAnObject)
        // The page goes on; whoever reads the output learns why its message never arrived.
        std::fprintf(stderr, "varelon-webview-helper: refused a message from the page: %s\n",
                     describe(reason));
}

gboolean HelperWebView::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self)
{
    // A recognised shortcut runs as a WebKit editing command, and TRUE stops further handling of
    // the key. Any other key returns FALSE and goes on to the view.
    const auto* command = editingCommandForKey(event->state, event->keyval);

    if (command == nullptr)
        return FALSE;

    webkit_web_view_execute_editing_command(static_cast<HelperWebView*>(self)->webView, command);
    return TRUE;
}

void HelperWebView::onPlugDestroyed(GtkWidget*, gpointer self)
{
    auto& view = *static_cast<HelperWebView*>(self);
    // With webView null, handle ignores later frames. With plug null, the destructor does not
    // destroy the plug a second time.
    view.plug = nullptr;
    view.webView = nullptr;
    gtk_main_quit();
}
} // namespace varelon::webview_helper
