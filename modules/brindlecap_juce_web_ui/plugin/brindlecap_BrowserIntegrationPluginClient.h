#pragma once

namespace brindlecap::BrowserIntegration
{
/** The router client that ties the page to a processor's parameter state. It answers the page's
    events "init" (parameter metadata, then a full copy of the tree), "setParameter" (a host
    parameter), "model_path" (choose a model file) and "setHiddenParameter" (a custom value), and
    streams every change of the state tree to the page through its synchroniser.

    Message thread only, like the state tree it writes. Does not own the router or the parameter
    state; both outlive it, and the router holding its callbacks is deleted or replaced first.
*/
class BrowserIntegrationPluginClient : public BrowserIntegrationClient
{
public:
    /** Message thread only. Starts streaming changes of the parameter state's current tree. */
    BrowserIntegrationPluginClient(BrowserIntegration& browserIntegration,
                                   juce::AudioProcessorValueTreeState& parameterState,
                                   juce::String clientName);

    /** Message thread only, once, right after construction. Registers the four event handlers. */
    void setupBrowserPluginIntegration();

    /** Message thread only. Queues a full copy of the watched tree for the next send. */
    void queueFullSync();

private:
    void sendParameterMetadata();
    void setParameter(const juce::var& data);
    void setModelPath(const juce::var& data);
    void setHiddenParameter(const juce::var& data);

    // Serialises the handlers' find, set and move of one child.
    juce::CriticalSection clientLock;
    juce::AudioProcessorValueTreeState& parameterState;
    BrowserValueTreeSynchroniser synchroniser;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BrowserIntegrationPluginClient)
};
} // namespace brindlecap::BrowserIntegration
