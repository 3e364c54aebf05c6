#pragma once

#include <brindlecap_juce_web_ui/brindlecap_juce_web_ui.h>
#include "MessagePump.h"

#include <functional>
#include <memory>
#include <vector>

/** A browser component that stands in for the page: it records the scripts the router runs,
    in a log that may outlive it, and lets a test post page messages. Starts no browser.
*/
class RecordingBrowser : public brindlecap::BrowserIntegration::BrowserComponent
{
public:
    using Log = std::shared_ptr<juce::StringArray>;

    explicit RecordingBrowser(Log sharedLog = std::make_shared<juce::StringArray>())
        : BrowserComponent("127.0.0.1", "3000/?id=1&v=1.1.1"), log(std::move(sharedLog))
    {
    }

    void goToURL(const juce::String& url, const juce::StringArray* = nullptr,
                 const juce::MemoryBlock* = nullptr) override
    {
        log->add(url);
    }

    /** Posts a message as the page's script-message channel would, from JSON text. */
    void post(const juce::String& json) { scriptMessageReceived(juce::JSON::parse(json)); }

    const Log log;
};

/** The events in the recorded scripts, each as the object the page's receive function gets. */
inline std::vector<juce::var> eventsIn(const juce::StringArray& scripts, const juce::String& eventType = {})
{
    const juce::String prefix{"javascript:receiveMessageFromJuce("};
    std::vector<juce::var> events;
    for (const auto& script : scripts)
    {
        if (!script.startsWith(prefix) || !script.endsWith(")"))
            continue;
        auto event = juce::JSON::parse(script.substring(prefix.length(), script.length() - 1));
        if (eventType.isEmpty() || event["eventType"].toString() == eventType)
            events.push_back(event);
    }
    return events;
}

/** The decoded change records of every "valueTreeStateChange" event in the scripts, in order. */
inline std::vector<juce::MemoryBlock> recordsIn(const juce::StringArray& scripts)
{
    std::vector<juce::MemoryBlock> records;
    for (const auto& event : eventsIn(scripts, "valueTreeStateChange"))
    {
        if (auto* changes = event["data"]["changes"].getArray())
            for (const auto& change : *changes)
            {
                juce::MemoryOutputStream bytes;
                if (juce::Base64::convertFromBase64(bytes, change.toString()))
                    records.push_back(bytes.getMemoryBlock());
            }
    }
    return records;
}

/** The change type (first byte) of each record. */
inline std::vector<int> typesOf(const std::vector<juce::MemoryBlock>& records)
{
    std::vector<int> types;
    for (const auto& record : records)
        types.push_back(record.getSize() > 0 ? static_cast<int>(record[0]) : -1);
    return types;
}

/** Bytes that differ whenever the trees differ in structure, order, values or value types. */
inline juce::MemoryBlock treeBytes(const juce::ValueTree& tree)
{
    juce::MemoryOutputStream out;
    tree.writeToStream(out);
    return out.getMemoryBlock();
}

/** The page's copy of a tree, kept by applying change records as the page does. */
class MirrorTree
{
public:
    explicit MirrorTree(juce::ValueTree start = {}) : tree(std::move(start)) {}

    /** Applies the records in order; false when one does not apply. */
    bool apply(const std::vector<juce::MemoryBlock>& records)
    {
        for (const auto& record : records)
            if (!juce::ValueTreeSynchroniser::applyChange(tree, record.getData(), record.getSize(), nullptr))
                return false;
        return true;
    }

    bool equals(const juce::ValueTree& source) const { return treeBytes(tree) == treeBytes(source); }

    juce::ValueTree tree;
};

