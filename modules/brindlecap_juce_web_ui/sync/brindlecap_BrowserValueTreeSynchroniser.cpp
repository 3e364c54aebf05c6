/*
 * Gathers encoded tree changes as Base64 text under a spin lock. On a 16 ms timer on the message
 * thread, it swaps out the whole batch and sends it through the router as one event. The swap
 * leaves the pending list empty for writers while the batch is packed and sent.
 */
namespace brindlecap::BrowserIntegration
{
namespace
{
// At most about 62 sends a second: 1000 / 16 = 62.5.
constexpr int flushIntervalMs = 16;
}

BrowserValueTreeSynchroniser::BrowserValueTreeSynchroniser(juce::ValueTree tree, juce::String id,
                                                           BrowserIntegration& router)
    : juce::ValueTreeSynchroniser(tree), treeId(std::move(id)), browserIntegration(router)
{
    startTimer(flushIntervalMs);
}

BrowserValueTreeSynchroniser::~BrowserValueTreeSynchroniser()
{
    stopTimer();
}

void BrowserValueTreeSynchroniser::stateChanged(const void* encodedChange, size_t encodedChangeSize)
{
    // Encoded before the lock, so the lock covers one append only.
    auto text = juce::Base64::toBase64(encodedChange, encodedChangeSize);
    const juce::SpinLock::ScopedLockType lock(pendingChangesLock);
    pendingChanges.add(std::move(text));
}

void BrowserValueTreeSynchroniser::flushUpdates()
{
    juce::StringArray changes;
    {
        const juce::SpinLock::ScopedLockType lock(pendingChangesLock);
        if (pendingChanges.isEmpty())
            return;
        // The swap takes the whole batch at once and leaves pendingChanges empty, so the lock is
        // held only for the swap.
        changes.swapWith(pendingChanges);
    }

    auto data = std::make_unique<juce::DynamicObject>();
    data->setProperty("treeId", treeId);
    data->setProperty("changes", juce::var(changes));
    // Sent after the lock is released: a writer never waits for the page.
    browserIntegration.sendEventToBrowser("valueTreeStateChange", juce::var(data.release()));
}

void BrowserValueTreeSynchroniser::timerCallback()
{
    flushUpdates();
}
} // namespace brindlecap::BrowserIntegration
