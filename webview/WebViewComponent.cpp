/*
 * Shows a web page by running a helper process whose window is embedded into this component
 * through XEmbed. checkWindowAssociation starts the helper the first time the component shows on a
 * peer. It creates the XEmbedComponent, then the EmbeddedWindowPlacement, then launches the helper
 * with the embedding's host window id, and sends any stored URL. goToURL and the history controls
 * send frames to the helper, and frames coming back go through handleHelperFrame to the virtual
 * notifications. When the helper ends, helperEnded drops the window objects and restartHelper
 * starts a new one within restartLimit, loading pageURL again.
 */
#include "WebViewComponent.h"

#include "EmbeddedWindowPlacement.h"
#include "WebViewHelperProcess.h"
#include "WebViewNavigation.h"

using varelon::webview_protocol::Frame;
using varelon::webview_protocol::MessageType;

namespace
{
// launch checks that this file exists and returns no helper when it does not.
juce::File helperExecutable()
{
    return juce::File::getSpecialLocation(juce::File::currentExecutableFile)
        .getSiblingFile("varelon-webview-helper");
}

// Frame fields are raw bytes, decoded as UTF-8 using the string's own length rather than reading
// up to a terminator.
juce::String fromUTF8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), (int)text.size());
}
} // namespace

// Not opaque: where a sibling in front is cut out of the native window, the parent shows through.
WebViewComponent::WebViewComponent() = default;

// The placement holds references to both this component and the embedding, so it is destroyed
// before the embedding. The helper's destructor may block while the process quits.
WebViewComponent::~WebViewComponent()
{
    // The embedding goes first, so the helper's window is never left without its host.
    placement.reset();
    embedding.reset();
    helper.reset();
}

// storedURL is consumed once by checkWindowAssociation, while pageURL keeps the page for restarts.
// If no helper runs yet, send does nothing and storedURL waits for the component to show. For
// example, goToURL("javascript:f()") leaves both unchanged.
void WebViewComponent::goToURL(const juce::String& url, const juce::StringArray* headers,
                               const juce::MemoryBlock*)
{
    const auto navigation = WebViewNavigation::forURL(url, headers);

    // Scripts are events for the page that is loaded now: they are not stored, since running one
    // again later would apply it to the page twice.
    if (navigation.kind != WebViewNavigation::Kind::runScript)
    {
        storedURL = pageURL = url;
        storedHeaders = pageHeaders = headers != nullptr ? *headers : juce::StringArray();
    }

    send(navigation);
}

// A runScript navigation is sent alone, so a load in progress goes on. Every other kind sends stop
// first, and only stopAndLoad follows with loadUrl. A stopOnly navigation, such as a file: URL
// with no local file, just stops.
void WebViewComponent::send(const WebViewNavigation& navigation)
{
    if (helper == nullptr)
        return;

    if (navigation.kind == WebViewNavigation::Kind::runScript)
    {
        helper->send(MessageType::runScript, {navigation.text.toStdString()});
        return;
    }

    helper->send(MessageType::stop);

    if (navigation.kind != WebViewNavigation::Kind::stopAndLoad)
        return;

    // Fields are the URL followed by name/value pairs. For example, headers {"A: 1"} give {url,
    // "A", "1"}.
    std::vector<std::string> fields{navigation.text.toStdString()};

    for (const auto& [name, value] : navigation.headers)
    {
        fields.push_back(name.toStdString());
        fields.push_back(value.toStdString());
    }

    helper->send(MessageType::loadUrl, fields);
}

// Without a running helper there is no page to act on.
void WebViewComponent::sendToRunningHelper(MessageType type)
{
    if (helper != nullptr)
        helper->send(type);
}

void WebViewComponent::goBack()
{
    sendToRunningHelper(MessageType::goBack);
}

void WebViewComponent::goForward()
{
    sendToRunningHelper(MessageType::goForward);
}

void WebViewComponent::stop()
{
    sendToRunningHelper(MessageType::stop);
}

void WebViewComponent::refresh()
{
    sendToRunningHelper(MessageType::reload);
}

// The defaults allow every navigation and show the error text of every failed load.
bool WebViewComponent::pageAboutToLoad(const juce::String&)
{
    return true;
}
void WebViewComponent::pageFinishedLoading(const juce::String&) {}
bool WebViewComponent::pageLoadHadNetworkError(const juce::String&)
{
    return true;
}
void WebViewComponent::windowCloseRequest() {}
void WebViewComponent::newWindowAttemptingToLoad(const juce::String&) {}
void WebViewComponent::scriptMessageReceived(juce::var) {}

void WebViewComponent::paint(juce::Graphics&) {} // the helper's window covers all that is not cut out

// The embedding always fills this component; moves of the parents are followed by the placement.
void WebViewComponent::resized()
{
    if (embedding != nullptr)
        embedding->setBounds(getLocalBounds());
}

void WebViewComponent::visibilityChanged()
{
    checkWindowAssociation();
}
void WebViewComponent::parentHierarchyChanged()
{
    checkWindowAssociation();
}
void WebViewComponent::focusGained(FocusChangeType) {}

// Nothing starts until the component is showing on a native window, so a component built off
// screen never launches the helper. storedURL is cleared after sending so it loads once. If
// launching failed, helper stays null and storedURL stays stored, while helperWasStarted remains
// true, so no new start is tried here.
void WebViewComponent::checkWindowAssociation()
{
    if (!isShowing() || getPeer() == nullptr)
        return;

    if (!helperWasStarted)
        startHelper();

    if (helper != nullptr && storedURL.isNotEmpty())
    {
        send(WebViewNavigation::forURL(storedURL, &storedHeaders));
        storedURL.clear();
    }
}

// helperWasStarted is set first, so a launch that fails is not attempted again on every visibility
// change. The embedding must exist and be added before its host window id is read for the helper's
// arguments.
void WebViewComponent::startHelper()
{
    helperWasStarted = true;

    embedding = std::make_unique<juce::XEmbedComponent>(true, false);
    addAndMakeVisible(*embedding);
    embedding->setBounds(getLocalBounds());
    placement = std::make_unique<EmbeddedWindowPlacement>(*this, *embedding);

    helper = WebViewHelperProcess::launch(
        helperExecutable(), embedding->getHostWindowID(),
        [this](const Frame& frame) { handleHelperFrame(frame); }, [this] { helperEnded(); });

    if (helper == nullptr)
    {
        placement.reset();
        embedding.reset();
    }
}

// This runs as the last step of the helper's own end(), so resetting helper here deletes it from
// inside its callback. Open file choosers are dropped because their requests belonged to the ended
// helper.
void WebViewComponent::helperEnded()
{
    juce::Logger::writeToLog("The web view's helper process ended unexpectedly; starting a new one.");
    placement.reset();
    embedding.reset();
    fileChoosers.clear();
    helper.reset();
    restartHelper();
}

// With 3 restarts per 60000 ms and restarts at 1000, 5000 and 9000, a call at 20000 gets 1000 +
// 60000 − 20000 = 41000, so it retries at 61000 when the oldest has expired. The SafePointer skips
// the retry if the component was deleted.
void WebViewComponent::restartHelper()
{
    const auto now = juce::Time::getMillisecondCounter();

    if (const auto wait = restartLimit.millisecondsToWait(now); wait > 0)
    {
        juce::Timer::callAfterDelay((int)wait,
                                    [self = juce::Component::SafePointer<WebViewComponent>(this)]
                                    {
                                        if (self != nullptr)
                                            self->restartHelper();
                                    });
        return;
    }

    restartLimit.noteRestart(now);
    // A new helper starts only if the component shows now; otherwise it starts on its next
    // visibility or parent change, loading the last page again.
    helperWasStarted = false;
    storedURL = pageURL;
    storedHeaders = pageHeaders;
    checkWindowAssociation();
}

void WebViewComponent::handleHelperFrame(const Frame& frame)
{
    switch (frame.type)
    {
    case MessageType::decideNavigation:
        // Field 0 is the helper's decision id and field 1 is the URL; the answer must carry the
        // same id.
        decideNavigation(frame.field(0), fromUTF8(frame.field(1)));
        break;
    case MessageType::loadFinished:
        pageFinishedLoading(fromUTF8(frame.field(0)));
        break;
    case MessageType::loadFailed:
    {
        const auto description = fromUTF8(frame.field(0));

        // goToURL stores the data: URL as pageURL too, so a restarted helper shows the error text
        // again.
        if (pageLoadHadNetworkError(description))
            goToURL("data:text/plain;charset=UTF-8," + description);

        break;
    }
    case MessageType::closeRequested:
        windowCloseRequest();
        break;
    case MessageType::newWindowRequested:
        newWindowAttemptingToLoad(fromUTF8(frame.field(0)));
        break;
    case MessageType::scriptMessage:
    {
        // The helper sends objects only; text that is none is no message.
        const auto message = juce::JSON::parse(fromUTF8(frame.field(0)));

        if (message.isObject())
            scriptMessageReceived(message);

        break;
    }
    case MessageType::chooseFiles:
        // Field 1 is "1" when the page accepts several files.
        chooseFiles(frame.field(0), frame.field(1) == "1");
        break;
    case MessageType::loadUrl:
    case MessageType::runScript:
    case MessageType::stop:
    case MessageType::goBack:
    case MessageType::goForward:
    case MessageType::reload:
    case MessageType::navigationDecision:
    case MessageType::filesChosen:
    case MessageType::quit:
    default:
        break; // the helper never sends these; a newer helper's message is ignored
    }
}

// The SafePointer is taken before calling the virtual, because an override may delete this
// component. If it does, no answer is sent.
void WebViewComponent::decideNavigation(const std::string& decisionId, const juce::String& url)
{
    const juce::Component::SafePointer<WebViewComponent> self(this);
    const auto allow = pageAboutToLoad(url);

    // The owner may have torn us down from inside its decision; the helper then goes with us.
    if (self != nullptr && helper != nullptr)
        helper->send(MessageType::navigationDecision, {decisionId, allow ? "1" : "0"});
}

// Each chooser is kept in fileChoosers under its request id, so it lives until its callback has
// run. A request id that is already open replaces, and so destroys, the earlier chooser. The
// answer is the request id followed by the chosen paths; a cancelled dialog gives no results, so
// only the id is sent.
void WebViewComponent::chooseFiles(const std::string& requestId, bool allowMultiple)
{
    auto chooser = std::make_unique<juce::FileChooser>(
        TRANS("Select the file you want to upload..."),
        juce::File::getSpecialLocation(juce::File::userHomeDirectory), "*", true, false, nullptr);

    const auto chooserFlags = juce::FileBrowserComponent::openMode |
                              juce::FileBrowserComponent::canSelectFiles |
                              (allowMultiple ? juce::FileBrowserComponent::canSelectMultipleItems : 0);

    chooser->launchAsync(chooserFlags,
                         [self = juce::Component::SafePointer<WebViewComponent>(this),
                          requestId](const juce::FileChooser& finished)
                         {
                             if (self == nullptr)
                                 return;

                             std::vector<std::string> fields{requestId};

                             for (const auto& file : finished.getResults())
                                 fields.push_back(file.getFullPathName().toStdString());

                             if (self->helper != nullptr)
                                 self->helper->send(MessageType::filesChosen, fields);

                             // Not deleted from inside its own callback.
                             juce::MessageManager::callAsync(
                                 [self, requestId]
                                 {
                                     if (self != nullptr)
                                         self->fileChoosers.erase(requestId);
                                 });
                         });

    fileChoosers[requestId] = std::move(chooser);
}
