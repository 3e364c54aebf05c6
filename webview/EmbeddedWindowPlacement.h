#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

/** Keeps an embedded native window where its component is, and out of the way of the component's
    siblings that lie in front of it.

    The embedding moves its native window only when its own bounds change; this also follows every
    move of the component's parents in the top-level window (a shell that shows or hides a banner
    above the editor moves the editor, not the web view inside it). A native window always covers
    JUCE's drawing, so the areas of visible siblings in front of the component (the editor's corner
    resizer) are cut out of its shape: they show and take the mouse as JUCE draws them.

    Message thread only. Does not take ownership; both components must outlive it.
*/
class EmbeddedWindowPlacement : private juce::ComponentMovementWatcher, private juce::AsyncUpdater
{
public:
    /** Message thread only. Places the embedded window at once. */
    EmbeddedWindowPlacement(juce::Component& owner, juce::XEmbedComponent& embedding);

    ~EmbeddedWindowPlacement() override;

    /** Message thread only. The area the native window leaves to JUCE, in the owner's coordinates. */
    juce::RectangleList<int> getCutOut() const;

private:
    void componentMovedOrResized(bool wasMoved, bool wasResized) override;
    void componentPeerChanged() override;
    void componentVisibilityChanged() override;
    void handleAsyncUpdate() override;

    void place();
    void applyShape();

    juce::Component& owner;
    juce::XEmbedComponent& embedding;
    bool shapeApplied = false;
};
