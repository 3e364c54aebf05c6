#pragma once

#include "WebViewComponent.h"

namespace brindlecap::BrowserIntegration
{
/** The web view of the bridge: loads the page address and hands every message from the page,
    on either channel, to onBrowserMessage. Message thread only.

    Interface only for now: the channels land next.
*/
class BrowserComponent : public WebViewComponent
{
public:
    BrowserComponent(juce::String host, juce::String portAndQuery);

    std::function<void(juce::var)> onBrowserMessage;
    juce::String messageUrlScheme{"juce://"};
    juce::String browserReceiveFunctionName{"receiveMessageFromJuce"};

    bool pageAboutToLoad(const juce::String& newURL) override;
    void scriptMessageReceived(juce::var message) override;
};
} // namespace brindlecap::BrowserIntegration
