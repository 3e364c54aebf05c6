namespace brindlecap::BrowserIntegration
{
BrowserComponent::BrowserComponent(juce::String host, juce::String portAndQuery)
{
    goToURL(pageAddressFor(host, portAndQuery));
}

juce::String BrowserComponent::pageAddressFor(const juce::String& host, const juce::String& portAndQuery)
{
    // Lets a developer point the editor at a page served elsewhere, such as a live-reloading server.
    const auto* devServerHost = std::getenv("VARELON_DEV_SERVER_IP");
    return "http://" + (devServerHost != nullptr ? juce::String::fromUTF8(devServerHost) : host) + ":" +
           portAndQuery;
}

bool BrowserComponent::pageAboutToLoad(const juce::String& newURL)
{
    if (!newURL.startsWith(messageUrlScheme))
        return true;

    if (onBrowserMessage)
    {
        const auto payload = newURL.substring(messageUrlScheme.length());
        onBrowserMessage(juce::JSON::parse(juce::URL::removeEscapeChars(payload)));
    }

    return false;
}

void BrowserComponent::scriptMessageReceived(juce::var message)
{
    if (onBrowserMessage)
        onBrowserMessage(message);
}
} // namespace brindlecap::BrowserIntegration
