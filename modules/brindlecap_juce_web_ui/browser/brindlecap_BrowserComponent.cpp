namespace brindlecap::BrowserIntegration
{
BrowserComponent::BrowserComponent(juce::String host, juce::String portAndQuery)
{
    goToURL("http://" + host + ":" + portAndQuery);
}

bool BrowserComponent::pageAboutToLoad(const juce::String&) { return true; }

void BrowserComponent::scriptMessageReceived(juce::var message)
{
    if (onBrowserMessage)
        onBrowserMessage(message);
}
} // namespace brindlecap::BrowserIntegration
