/*
 * Checks that editingCommandForKey maps Control with x, c, v or a to the matching WebKit editing
 * command and returns null otherwise. Num Lock and mouse-button bits in the state are ignored.
 * Shift, Caps Lock, Alt or Super alongside Control, no Control at all, or an uppercase keyval all
 * yield no command.
 */
#include "EditingShortcuts.h"

#include <gtest/gtest.h>

#include <string>

TEST(EditingShortcuts, OnlyCtrlWithExactlyXCVOrAIsAnEditingCommand)
{
    using varelon::webview_helper::editingCommandForKey;

    const struct
    {
        guint state;
        guint keyval;
        const char* command;
    } cases[] = {
        {GDK_CONTROL_MASK, GDK_KEY_x, WEBKIT_EDITING_COMMAND_CUT},
        {GDK_CONTROL_MASK, GDK_KEY_c, WEBKIT_EDITING_COMMAND_COPY},
        {GDK_CONTROL_MASK, GDK_KEY_v, WEBKIT_EDITING_COMMAND_PASTE},
        {GDK_CONTROL_MASK, GDK_KEY_a, WEBKIT_EDITING_COMMAND_SELECT_ALL},
        {GDK_CONTROL_MASK | GDK_MOD2_MASK, GDK_KEY_c, WEBKIT_EDITING_COMMAND_COPY}, // Num Lock on
        {GDK_CONTROL_MASK | GDK_BUTTON1_MASK, GDK_KEY_c, WEBKIT_EDITING_COMMAND_COPY},
        {GDK_CONTROL_MASK | GDK_SHIFT_MASK, GDK_KEY_C, nullptr},
        {GDK_CONTROL_MASK | GDK_SHIFT_MASK, GDK_KEY_c, nullptr},
        {GDK_CONTROL_MASK | GDK_LOCK_MASK, GDK_KEY_c, nullptr},
        {GDK_CONTROL_MASK | GDK_MOD1_MASK, GDK_KEY_c, nullptr},
        {GDK_CONTROL_MASK | GDK_SUPER_MASK, GDK_KEY_c, nullptr},
        {GDK_CONTROL_MASK, GDK_KEY_z, nullptr},
        {0, GDK_KEY_c, nullptr},
        {GDK_MOD1_MASK, GDK_KEY_c, nullptr},
    };

    for (const auto& c : cases)
    {
        const auto* command = editingCommandForKey(c.state, c.keyval);
        // Null is turned into "none" because a std::string cannot be built from a null pointer.
        // Comparing strings also puts the command text in the failure output.
        EXPECT_EQ(std::string(command != nullptr ? command : "none"),
                  std::string(c.command != nullptr ? c.command : "none"))
            << "state " << c.state << ", key " << c.keyval;
    }
}
