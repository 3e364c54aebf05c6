#pragma once

namespace brindlecap::BrowserIntegration
{
/** Streams every change of a state tree to the page: each change becomes one record of the
    framework's value-tree synchroniser format, kept as standard Base64 text, and every 16 ms the
    records gathered since the last send go out, oldest first, as one "valueTreeStateChange"
    event {"treeId": ..., "changes": [...]}.

    Watches the tree given to its constructor for its whole life. Does not own the router, which
    must outlive it. Records still pending at destruction are dropped.
*/
class BrowserValueTreeSynchroniser : public juce::ValueTreeSynchroniser, private juce::Timer
{
public:
    /** Message thread only. Starts listening to the tree and the 16 ms flush timer. */
    BrowserValueTreeSynchroniser(juce::ValueTree tree, juce::String treeId,
                                 BrowserIntegration& browserIntegration);

    /** Message thread only. Stops the timer; pending records are not sent. */
    ~BrowserValueTreeSynchroniser() override;

    /** Called on the thread that changed the tree, with one encoded record. Allocates; holds the
        pending-records lock only to append.
    */
    void stateChanged(const void* encodedChange, size_t encodedChangeSize) override;

    /** Message thread only; allocates. Sends the pending records, if any, as one event. */
    void flushUpdates();

private:
    void timerCallback() override;

    const juce::String treeId;
    juce::StringArray pendingChanges;
    BrowserIntegration& browserIntegration;
    juce::SpinLock pendingChangesLock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BrowserValueTreeSynchroniser)
};
} // namespace brindlecap::BrowserIntegration
