// X11's own headers, which JUCE includes only when asked: the shape of the native window.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "EmbeddedWindowPlacement.h"

#include <X11/extensions/shape.h>

#include <vector>

EmbeddedWindowPlacement::EmbeddedWindowPlacement(juce::Component& ownerToFollow,
                                                 juce::XEmbedComponent& embeddingToPlace)
    : juce::ComponentMovementWatcher(&ownerToFollow), owner(ownerToFollow), embedding(embeddingToPlace)
{
    place();
}

EmbeddedWindowPlacement::~EmbeddedWindowPlacement()
{
    cancelPendingUpdate();
}

juce::RectangleList<int> EmbeddedWindowPlacement::getCutOut() const
{
    juce::RectangleList<int> cutOut;

    if (auto* parent = owner.getParentComponent())
        for (auto i = parent->getIndexOfChildComponent(&owner) + 1; i < parent->getNumChildComponents(); ++i)
            if (auto* sibling = parent->getChildComponent(i); sibling->isVisible())
                cutOut.addWithoutMerging(
                    owner.getLocalArea(parent, sibling->getBounds()).getIntersection(owner.getLocalBounds()));

    cutOut.consolidate();
    return cutOut;
}

void EmbeddedWindowPlacement::componentMovedOrResized(bool, bool)
{
    place();
}

void EmbeddedWindowPlacement::componentPeerChanged()
{
    place();
}

void EmbeddedWindowPlacement::componentVisibilityChanged() {} // the embedding maps its window itself

void EmbeddedWindowPlacement::handleAsyncUpdate()
{
    applyShape();
}

void EmbeddedWindowPlacement::place()
{
    embedding.updateEmbeddedBounds();
    applyShape();

    // Out at once: a helper that starts now reads its host window's size from the server.
    XFlush(juce::XWindowSystem::getInstance()->getDisplay());

    // Siblings are laid out after the component in the same pass (the editor places its corner
    // resizer after the web view): look at them again once the pass is over.
    triggerAsyncUpdate();
}

void EmbeddedWindowPlacement::applyShape()
{
    auto* peer = owner.getPeer();
    const auto window = static_cast<::Window>(embedding.getHostWindowID());

    if (peer == nullptr || window == 0)
        return;

    const auto cutOut = getCutOut();

    // The shape is kept in the window's own coordinates, so it is set again after every resize.
    if (cutOut.isEmpty() && !shapeApplied)
        return;

    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    const auto scale = peer->getPlatformScaleFactor() * peer->getComponent().getDesktopScaleFactor();

    if (cutOut.isEmpty())
    {
        XShapeCombineMask(display, window, ShapeBounding, 0, 0, None, ShapeSet);
        shapeApplied = false;
    }
    else
    {
        auto shown = juce::RectangleList<int>(embedding.getLocalBounds());
        shown.subtract(cutOut);

        std::vector<XRectangle> rectangles;
        for (const auto& area : shown)
        {
            const auto scaled = (area.toDouble() * scale).getSmallestIntegerContainer();
            rectangles.push_back({static_cast<short>(scaled.getX()), static_cast<short>(scaled.getY()),
                                  static_cast<unsigned short>(scaled.getWidth()),
                                  static_cast<unsigned short>(scaled.getHeight())});
        }

        XShapeCombineRectangles(display, window, ShapeBounding, 0, 0, rectangles.data(),
                                static_cast<int>(rectangles.size()), ShapeSet, Unsorted);
        shapeApplied = true;
    }

    XFlush(display);
}
