/*
 * Tests for BrowserValueTreeSynchroniser, which collects a tree's change records and sends them to
 * the page as one "valueTreeStateChange" event of base64 records, either on flushUpdates or from
 * its own timer. A fixture joins a fifteen-child tree, a recording browser, a router and the
 * synchroniser. Tests change the tree, flush, decode the records and replay them on a MirrorTree
 * through juce::ValueTreeSynchroniser::applyChange, to check that the page's copy ends up equal.
 * Further tests cover a full sync between changes, a writer thread racing the flushes, and records
 * dropped at deletion.
 */
#include "WebUiTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
using namespace brindlecap::BrowserIntegration;

/** A tree of fifteen children, each with "id" and "value", as the state tree has. */
juce::ValueTree fifteenChildTree()
{
    juce::ValueTree root{"VarelonValueTree"};
    for (int i = 0; i < 15; ++i)
        root.appendChild(juce::ValueTree{"PARAMX", {{"id", "c" + juce::String(i)}, {"value", false}}},
                         nullptr);
    return root;
}

struct SynchroniserFixture
{
    juce::ValueTree tree = fifteenChildTree();
    RecordingBrowser browser;
    BrowserIntegration router{browser};
    // The synchroniser is held in a unique_ptr so a test can delete it before the tree and router
    // it watches.
    std::unique_ptr<BrowserValueTreeSynchroniser> synchroniser =
        std::make_unique<BrowserValueTreeSynchroniser>(tree, "PARAMETERS", router);

    /** The "changes" of the single event the next flush sends. */
    juce::StringArray flushedChanges()
    {
        // Clearing the log first means only this flush's scripts are read.
        browser.log->clear();
        synchroniser->flushUpdates();
        const auto events = eventsIn(*browser.log, "valueTreeStateChange");
        juce::StringArray changes;
        // Anything other than exactly one event yields no changes, so a split or missing event
        // fails the comparison.
        if (events.size() == 1)
            for (const auto& change : *events[0]["data"]["changes"].getArray())
                changes.add(change.toString());
        return changes;
    }
};

TEST(WebUiSync, EncodesRecordsAsStandardBase64ByteForByte)
{
    SynchroniserFixture f;
    // The property change on child 13 is still recorded even though that child is removed next,
    // giving one record per change, in the order made.
    f.tree.getChild(13).setProperty("value", true, nullptr);
    f.tree.removeChild(13, nullptr);
    f.tree.sendPropertyChangeMessage("HOST_SETSTATE_REQUEST");

    EXPECT_EQ(f.flushedChanges(),
              juce::StringArray({"AQEBAQ12YWx1ZQABAQI=", "BAABDQ==", "BgBIT1NUX1NFVFNUQVRFX1JFUVVFU1QA"}));
    const auto script = f.browser.log->joinIntoString("");
    // The prefix fixes the key order: eventType then data, and inside data, treeId before changes.
    EXPECT_TRUE(
        script.startsWith(R"(javascript:receiveMessageFromJuce({"eventType": "valueTreeStateChange", )"
                          R"("data": {"treeId": "PARAMETERS", "changes": [)"))
        << script;
}

TEST(WebUiSync, BatchesKeepTheMirrorEqualAndAnIdleTickSendsNothing)
{
    SynchroniserFixture f;
    MirrorTree mirror{f.tree.createCopy()};

    // The three steps of a custom write that moves its child last.
    auto child = f.tree.getChild(4);
    child.setProperty("value", "text now", nullptr);
    f.tree.removeChild(child, nullptr);
    f.tree.appendChild(child, nullptr);
    f.tree.moveChild(0, 3, nullptr);
    f.tree.getChild(2).removeProperty("value", nullptr);

    f.browser.log->clear();
    f.synchroniser->flushUpdates();
    const auto records = recordsIn(*f.browser.log);
    // Each of the five tree operations gives its own record, in order. The remove and the append
    // of the moved child are not merged.
    EXPECT_EQ(typesOf(records), (std::vector<int>{1, 4, 3, 5, 6}));
    ASSERT_TRUE(mirror.apply(records));
    EXPECT_TRUE(mirror.equals(f.tree));

    f.browser.log->clear();
    f.synchroniser->flushUpdates();
    // A flush with nothing pending sends no event at all, rather than an empty one.
    EXPECT_TRUE(f.browser.log->isEmpty());

    // The timer flushes on its own, and only when something changed.
    pumpFor(100);
    EXPECT_TRUE(f.browser.log->isEmpty());
    f.tree.getChild(0).setProperty("value", 0.25, nullptr);
    // No flush is called here, so only the synchroniser's timer can produce this event.
    ASSERT_TRUE(pumpUntil([&] { return !f.browser.log->isEmpty(); }));
    ASSERT_TRUE(mirror.apply(recordsIn(*f.browser.log)));
    EXPECT_TRUE(mirror.equals(f.tree));
}

TEST(WebUiSync, AFullSyncRebuildsAnEmptyMirrorInOrderWithTheChangesAroundIt)
{
    SynchroniserFixture f;
    f.tree.getChild(0).setProperty("value", 1, nullptr);
    f.synchroniser->sendFullSyncCallback();
    f.tree.getChild(1).setProperty("value", 2, nullptr);

    f.browser.log->clear();
    f.synchroniser->flushUpdates();
    const auto records = recordsIn(*f.browser.log);
    // The full sync becomes a record of its own between the two property changes, in call order.
    EXPECT_EQ(typesOf(records), (std::vector<int>{1, 2, 1}));

    MirrorTree mirror;
    // The first record is skipped because it predates the full sync and changes a child that an
    // empty mirror does not have. The full-sync record then rebuilds the tree, and the last change
    // applies on top of it.
    ASSERT_TRUE(mirror.apply({records.begin() + 1, records.end()}));
    EXPECT_TRUE(mirror.equals(f.tree));
}

TEST(WebUiSync, RecordsMadeOnAnotherThreadDuringFlushesAreNeitherLostNorDoubled)
{
    SynchroniserFixture f;
    constexpr int recordCount = 20000;
    std::atomic<bool> done{false};

    // Each record is its own sequence number, so the page side can tell loss, doubling and order.
    std::thread writer(
        [&]
        {
            for (int i = 0; i < recordCount; ++i)
                f.synchroniser->stateChanged(&i, sizeof(i));
            done = true;
        });
    std::vector<int> received;
    const auto collect = [&]
    {
        f.browser.log->clear();
        f.synchroniser->flushUpdates();
        for (const auto& record : recordsIn(*f.browser.log))
        {
            int value = -1;
            ASSERT_EQ(record.getSize(), sizeof(value));
            record.copyTo(&value, 0, sizeof(value));
            received.push_back(value);
        }
    };
    // Flushes run while the writer is still recording. The collect after the join picks up
    // whatever was recorded after the last flush in the loop.
    while (!done)
        collect();
    writer.join();
    collect();

    // An exact count together with a check of each position rules out loss, doubling and
    // reordering.
    ASSERT_EQ(received.size(), static_cast<size_t>(recordCount));
    for (int i = 0; i < recordCount; ++i)
        ASSERT_EQ(received[static_cast<size_t>(i)], i);
}

TEST(WebUiSync, RecordsPendingAtDeletionAreNeverSent)
{
    SynchroniserFixture f;
    f.tree.getChild(0).setProperty("value", 1, nullptr);
    // The change made before deletion is still pending. Later changes are no longer watched, and
    // the pump shows that no timer sends anything.
    f.synchroniser.reset();
    f.tree.getChild(1).setProperty("value", 2, nullptr);
    pumpFor(100);
    EXPECT_TRUE(f.browser.log->isEmpty());
}
} // namespace
