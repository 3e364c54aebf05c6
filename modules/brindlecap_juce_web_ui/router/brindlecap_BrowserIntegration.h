#pragma once

namespace brindlecap::BrowserIntegration
{
/** The single meeting point of the page and the plug-in: dispatches every page message to the
    callbacks registered under its event key, and sends events to the page as scripts.

    A page message is an object with "eventType" (the event key) and "data" (any value). Keys are
    compared as whole, case-sensitive texts. Malformed messages and unknown keys are ignored.

    Message thread only; takes no lock. Does not own the component, which must outlive it. Clients
    register once, right after construction; the table does not change afterwards.
*/
class BrowserIntegration
{
public:
    using Callback = std::function<void(juce::var)>;

    /** Message thread only. Makes this router the component's only receiver of page messages,
        in place of any earlier router.
    */
    explicit BrowserIntegration(BrowserComponent& browserComponent);

    /** Message thread only. Stops receiving page messages, unless a later router took over. */
    ~BrowserIntegration();

    /** Message thread only. Calls every callback under the message's event key, in registration
        order, each with the message's "data" (void when absent).
    */
    void handleBrowserMessage(juce::var message);

    /** Message thread only; allocates. Runs receiveMessageFromJuce({"eventType": ..., "data": ...})
        in the page, as one line of printable ASCII; does not wait for the script.
    */
    void sendEventToBrowser(juce::String eventType, juce::var data);

private:
    // Clients fill the table through their registerBrowserCallback.
    friend class BrowserIntegrationClient;

    // The callback installed in the component; named so the destructor can recognise its own.
    struct Receiver
    {
        BrowserIntegration* router;
        void operator()(juce::var message) const { router->handleBrowserMessage(std::move(message)); }
    };

    std::unordered_map<juce::String, std::vector<Callback>> eventCallbacks;
    BrowserComponent& browserComponent;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BrowserIntegration)
};
} // namespace brindlecap::BrowserIntegration
