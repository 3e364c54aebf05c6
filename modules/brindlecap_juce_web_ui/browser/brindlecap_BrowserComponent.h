#pragma once

#include "WebViewComponent.h"

namespace brindlecap::BrowserIntegration
{
/** The web view of the bridge: loads the page address from the UI file server and hands every
    message from the page, on either channel, to onBrowserMessage.

    The page posts objects to the "juce" script handler (numbers and booleans arrive as text), or
    navigates to "juce://" followed by URL-escaped JSON (values keep their JSON types; the
    navigation is always cancelled). Messages are dropped while onBrowserMessage is empty.

    Message thread only. Owned by the editor.
*/
class BrowserComponent : public WebViewComponent
{
public:
    /** Message thread only. Starts loading pageAddressFor(host, portAndQuery) without waiting. */
    BrowserComponent(juce::String host, juce::String portAndQuery);

    /** Receives every page message; set, and replaced as a whole, by the message router. */
    std::function<void(juce::var)> onBrowserMessage;
    juce::String messageUrlScheme{"juce://"};
    juce::String browserReceiveFunctionName{"receiveMessageFromJuce"};

    /** Any thread; reads the environment. "http://", the host, ":" and portAndQuery. The host is
        the value of the environment variable VARELON_DEV_SERVER_IP when it is set (even to an
        empty value), otherwise the given host.
    */
    static juce::String pageAddressFor(const juce::String& host, const juce::String& portAndQuery);

    /** Message thread only. Allows every navigation except those that begin with
        messageUrlScheme (letter case counts): those are messages, handed on and cancelled.
    */
    bool pageAboutToLoad(const juce::String& newURL) override;

    /** Message thread only. Hands the posted object to onBrowserMessage. */
    void scriptMessageReceived(juce::var message) override;
};
} // namespace brindlecap::BrowserIntegration
