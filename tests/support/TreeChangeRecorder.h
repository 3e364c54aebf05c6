/*
 * Listens to one ValueTree for the recorder's whole lifetime and appends one short text per
 * notification to events, so a test can compare the exact sequence of property, add, remove and
 * redirect notifications.
 */
#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <string>
#include <vector>

/** Records a tree's notifications as short texts: "property <id>.<name>", "removed <id>@<index>",
    "added <id>@<index>", "redirected".
*/
class TreeChangeRecorder : public juce::ValueTree::Listener
{
public:
    /* The tree is held by value and the listener is added here and removed in the destructor. */
    explicit TreeChangeRecorder(juce::ValueTree treeToWatch) : tree(std::move(treeToWatch)) { tree.addListener(this); }
    ~TreeChangeRecorder() override { tree.removeListener(this); }

    std::vector<std::string> events;

private:
    /* A tree with no "id" property gives an empty id in the text. */
    static std::string idOf(const juce::ValueTree& t) { return t.getProperty("id").toString().toStdString(); }

    void valueTreePropertyChanged(juce::ValueTree& t, const juce::Identifier& property) override
    {
        events.push_back("property " + idOf(t) + "." + property.toString().toStdString());
    }
    void valueTreeChildAdded(juce::ValueTree& parent, juce::ValueTree& child) override
    {
        /* The index is looked up when the notification arrives, so it is the child's position just
           after the add. */
        events.push_back("added " + idOf(child) + "@" + std::to_string(parent.indexOf(child)));
    }
    void valueTreeChildRemoved(juce::ValueTree&, juce::ValueTree& child, int index) override
    {
        /* The removed child is no longer in the parent, so the old index comes from the
           notification itself. */
        events.push_back("removed " + idOf(child) + "@" + std::to_string(index));
    }
    void valueTreeRedirected(juce::ValueTree&) override { events.push_back("redirected"); }

    juce::ValueTree tree;
};
