#pragma once

namespace brindlecap::BrowserIntegration
{
/** Base of the router's clients: registers callbacks under "<clientName>::<event>" and sends
    through the router.

    Message thread only. Does not own the router; the router holding a client's callbacks is
    deleted or replaced before the client.
*/
class BrowserIntegrationClient
{
public:
    /** Message thread only. */
    BrowserIntegrationClient(BrowserIntegration& browserIntegration, juce::String clientName);

    /** Message thread only, right after construction. Appends the callback under
        clientName + "::" + eventType; registering one event twice keeps both callbacks, in order.
    */
    void registerBrowserCallback(juce::String eventType, BrowserIntegration::Callback callback);

protected:
    const juce::String clientName;
    BrowserIntegration& browserIntegration;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BrowserIntegrationClient)
};
} // namespace brindlecap::BrowserIntegration
