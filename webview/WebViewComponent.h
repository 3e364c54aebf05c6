#pragma once

#include "HelperRestartLimit.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstdint>
#include <map>
#include <memory>

namespace varelon::webview_protocol
{
struct Frame;
enum class MessageType : std::uint32_t;
} // namespace varelon::webview_protocol
class EmbeddedWindowPlacement;
class WebViewHelperProcess;
struct WebViewNavigation;

/** A web page shown inside a JUCE component, on WebKitGTK.

    The page lives in a helper process (varelon-webview-helper, found next to the running
    executable) that embeds its window into this component through XEmbed. The helper starts the
    first time the component is showing on a native window, so a component built off screen needs
    neither a display nor WebKit; until then goToURL only stores the URL.

    The native window follows the component wherever it moves in its top-level window, and leaves
    the areas of sibling components in front of it (such as a corner resizer) to them.

    Everything here runs on the message thread, including the six notifications below, which the
    page's events reach in the order the engine reports them. If the helper ends for any reason, a
    new one starts and loads the last page given to goToURL again, at most three times a minute;
    the application goes on meanwhile.
*/
class WebViewComponent : public juce::Component
{
public:
    /** Message thread only. Starts nothing: see the class comment. */
    WebViewComponent();

    /** Message thread only; may block for up to two seconds while the helper quits. */
    ~WebViewComponent() override;

    /** Message thread only; returns at once.

        A URL that begins with "javascript:" (any letter case, after leading white space) runs the
        text after its first ":" as a script in the current page, without stopping a load in
        progress and without waiting for a result; it is not stored, so it never runs twice.
        Any other URL is stored with its header lines ("name: value") and loaded (see
        WebViewNavigation); the stored URL is loaded again the next time the component's visibility
        or parent hierarchy changes while it shows. WebKitGTK cannot send a request body, so
        postData is not used. Virtual so that tests can stand in for the page.
    */
    virtual void goToURL(const juce::String& url, const juce::StringArray* headers = nullptr,
                         const juce::MemoryBlock* postData = nullptr);

    /** Message thread only. The browser's history and loading controls. */
    void goBack();
    void goForward();
    void stop();
    void refresh();

    /** Message thread only. Asked, and waited for, before every navigation of the page (links,
        loads, frames, "juce://" messages): true lets it go on, false cancels it. Default true.
    */
    virtual bool pageAboutToLoad(const juce::String& newURL);

    /** Message thread only. A page has finished loading; not called after a failed load. */
    virtual void pageFinishedLoading(const juce::String& url);

    /** Message thread only. A load failed (a cancelled load is no failure); return true to show
        "data:text/plain;charset=UTF-8," followed by errorInfo, false to keep what the engine left.
        Default true.
    */
    virtual bool pageLoadHadNetworkError(const juce::String& errorInfo);

    /** Message thread only. The page called window.close(). */
    virtual void windowCloseRequest();

    /** Message thread only. The page asked for a new window, which was refused. */
    virtual void newWindowAttemptingToLoad(const juce::String& newURL);

    /** Message thread only. An object that the page posted to the "juce" handler
        (window.webkit.messageHandlers.juce.postMessage): strings stay strings, numbers and
        booleans arrive as their text (true "1", false "0"), nested objects and arrays keep their
        structure, null and anything else is void. Posted values that are not objects never arrive.
    */
    virtual void scriptMessageReceived(juce::var message);

    /** @internal */
    void paint(juce::Graphics&) override;
    /** @internal */
    void resized() override;
    /** @internal */
    void visibilityChanged() override;
    /** @internal */
    void parentHierarchyChanged() override;
    /** @internal */
    void focusGained(FocusChangeType) override;

private:
    void checkWindowAssociation();
    void startHelper();
    void send(const WebViewNavigation& navigation);
    void sendToRunningHelper(varelon::webview_protocol::MessageType type);
    void handleHelperFrame(const varelon::webview_protocol::Frame& frame);
    void helperEnded();
    void restartHelper();
    void decideNavigation(const std::string& decisionId, const juce::String& url);
    void chooseFiles(const std::string& requestId, bool allowMultiple);

    juce::String storedURL;
    juce::StringArray storedHeaders;

    // The last page loaded, which a new helper loads again after the old one ended.
    juce::String pageURL;
    juce::StringArray pageHeaders;

    std::unique_ptr<juce::XEmbedComponent> embedding;
    std::unique_ptr<EmbeddedWindowPlacement> placement;
    std::unique_ptr<WebViewHelperProcess> helper;
    bool helperWasStarted = false; // false: a helper starts when the component next shows
    HelperRestartLimit restartLimit{3, 60000};

    // Open file dialogs, keyed by the helper's request id; each answers its request once.
    std::map<std::string, std::unique_ptr<juce::FileChooser>> fileChoosers;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(WebViewComponent)
};
