// X11's own headers, which JUCE includes only when asked.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "NativeWindowGeometry.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace
{
// Depth-first search that checks the component itself before its children and returns the first
// XEmbedComponent found.
juce::XEmbedComponent* findEmbedding(juce::Component& component)
{
    if (auto* embedding = dynamic_cast<juce::XEmbedComponent*>(&component))
        return embedding;

    for (auto* child : component.getChildren())
        if (auto* embedding = findEmbedding(*child))
            return embedding;

    return nullptr;
}
} // namespace

juce::Rectangle<int> embeddedWindowInTopLevel(juce::Component& component)
{
    auto* embedding = findEmbedding(component);
    auto* peer = component.getPeer();

    // With no embedded window, or no peer because the component is not on screen, there is nothing
    // to measure.
    if (embedding == nullptr || peer == nullptr)
        return {};

    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    const auto host = static_cast<::Window>(embedding->getHostWindowID());
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int childCount = 0;

    // XQueryTree lists the host window's children. If it fails, the result is empty.
    if (XQueryTree(display, host, &root, &parent, &children, &childCount) == 0)
        return {};

    // The helper's plug: the one window that the host holds.
    const auto client = childCount == 1 ? children[0] : 0;
    // The child list is freed as soon as the one id has been read, before any of the returns
    // below.
    XFree(children);

    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    ::Window unused = 0;

    // XGetGeometry supplies the size. XTranslateCoordinates then overwrites x and y with the
    // client's origin (0, 0) mapped into the peer's native window.
    if (client == 0 || XGetGeometry(display, client, &root, &x, &y, &width, &height, &border, &depth) == 0 ||
        XTranslateCoordinates(display, client,
                              static_cast<::Window>((juce::pointer_sized_uint)peer->getNativeHandle()), 0, 0,
                              &x, &y, &unused) == 0)
        return {};

    return {x, y, static_cast<int>(width), static_cast<int>(height)};
}
