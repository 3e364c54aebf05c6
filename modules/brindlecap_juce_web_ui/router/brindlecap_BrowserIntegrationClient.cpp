/*
 * Keeps the client's name and router, and files each callback in the router's table under
 * "<clientName>::<event>". This is the exact key the router's dispatch looks up.
 */
namespace brindlecap::BrowserIntegration
{
BrowserIntegrationClient::BrowserIntegrationClient(BrowserIntegration& router, juce::String name)
    : clientName(std::move(name)), browserIntegration(router)
{
}

void BrowserIntegrationClient::registerBrowserCallback(juce::String eventType,
                                                       BrowserIntegration::Callback callback)
{
    jassert(callback != nullptr);
    browserIntegration.eventCallbacks[clientName + "::" + eventType].push_back(std::move(callback));
}
} // namespace brindlecap::BrowserIntegration
