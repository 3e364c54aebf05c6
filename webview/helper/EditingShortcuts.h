#pragma once

#include <gdk/gdk.h>
#include <webkit2/webkit2.h>

namespace varelon::webview_helper
{
/** The editing command for a key press that is one of the editing shortcuts (Ctrl and exactly
    x, c, v or a, with no other modifier than Num Lock), or nullptr for every other key.
    Any thread; pure.
*/
inline const char* editingCommandForKey(guint modifierState, guint keyval)
{
    constexpr guint modifiersThatCount = GDK_SHIFT_MASK | GDK_LOCK_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK |
                                         GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK;

    if ((modifierState & modifiersThatCount) != GDK_CONTROL_MASK)
        return nullptr;

    switch (keyval)
    {
    case GDK_KEY_x:
        return WEBKIT_EDITING_COMMAND_CUT;
    case GDK_KEY_c:
        return WEBKIT_EDITING_COMMAND_COPY;
    case GDK_KEY_v:
        return WEBKIT_EDITING_COMMAND_PASTE;
    case GDK_KEY_a:
        return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default:
        return nullptr;
    }
}
} // namespace varelon::webview_helper
