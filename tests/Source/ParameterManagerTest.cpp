/*
 * Tests ParameterManager's custom-parameter calls against the state tree of a real
 * VarelonAudioProcessor, which starts with 15 children at indexes 0 to 14. A TreeChangeRecorder on
 * that tree logs each property change, removal and addition as text. This lets the tests pin the
 * exact events and positions each call produces. A write to a known id moves its child to the end,
 * unknown ids are ignored on write, and reading a missing id appends a PARAMX child.
 */
#include "PluginProcessor.h"
#include "TempSettingsFolder.h"
#include "TreeChangeRecorder.h"
#include "VarelonParameters.h"

#include <gtest/gtest.h>

namespace
{
using Strings = std::vector<std::string>;
constexpr auto custom = ParameterManager::customParam;

class ParameterManagerTest : public testing::Test
{
protected:
    // Declared before processor, so it is built first and destroyed last, because members are
    // constructed in declaration order and destroyed in reverse.
    TempSettingsFolder settings;
    VarelonAudioProcessor processor;
    ParameterManager& manager = processor.parameters;

    // Returns the last child, where a written parameter ends up; with 15 children that is index
    // 14.
    juce::ValueTree lastChild() const { return manager.state.getChild(manager.state.getNumChildren() - 1); }
};

TEST_F(ParameterManagerTest, WriteNotifiesChangeRemovalAndAdditionAndMovesTheChildToTheEnd)
{
    TreeChangeRecorder recorder(manager.state);
    manager.setCustomParamValue("model_path", "/tmp/a.pt", custom);
    // One write sends three events in order: the value change, removal from index 12, and
    // re-adding at index 14, which is the end of the 14 remaining children.
    EXPECT_EQ(recorder.events, (Strings{"property model_path.value", "removed model_path@12", "added model_path@14"}));
    EXPECT_EQ(lastChild()["id"].toString(), "model_path");
    EXPECT_EQ(lastChild()["value"].toString(), "/tmp/a.pt");
}

TEST_F(ParameterManagerTest, SameValueAndTypeStillMovesButSendsNoPropertyChange)
{
    manager.setCustomParamValue("preset_id", 0, custom);
    TreeChangeRecorder recorder(manager.state);
    manager.setCustomParamValue("preset_id", 0, custom);
    // An identical value of the same type sends no property event, but the child is still removed
    // and re-added. preset_id is already last, so both events report index 14.
    EXPECT_EQ(recorder.events, (Strings{"removed preset_id@14", "added preset_id@14"}));
}

TEST_F(ParameterManagerTest, SameTextOfAnotherTypeCountsAsAChange)
{
    manager.setCustomParamValue("model_id", "0", custom);
    TreeChangeRecorder recorder(manager.state);
    // The string "0" and the int 0 print alike, yet the switch to int is reported and the stored
    // value becomes an int, so equality here includes the type.
    manager.setCustomParamValue("model_id", 0, custom);
    EXPECT_EQ(recorder.events.front(), "property model_id.value");
    EXPECT_TRUE(lastChild()["value"].isInt());
}

TEST_F(ParameterManagerTest, UnknownIdsAreNeverWrittenAndIdsAreCaseSensitive)
{
    TreeChangeRecorder recorder(manager.state);
    // Neither an unknown id nor a known id in different case produces any event, and the count
    // stays at 15.
    manager.setCustomParamValue("no_such_id", 1, custom);
    manager.setCustomParamValue("Model_Path", "/x", custom);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(manager.state.getNumChildren(), 15);
}

TEST_F(ParameterManagerTest, ReadingAMissingIdAddsItOnceWithTheUndefinedValue)
{
    TreeChangeRecorder recorder(manager.state);
    // Reading a missing id appends one PARAMX child at index 15 and returns an undefined var whose
    // text is "undefined"; a second read finds that child and adds nothing.
    const auto first = manager.getCustomParamValue("Model_Path", custom);
    EXPECT_TRUE(first.isUndefined());
    EXPECT_EQ(first.toString(), "undefined");
    EXPECT_EQ(recorder.events, (Strings{"added Model_Path@15"}));
    EXPECT_EQ(lastChild().getType().toString(), "PARAMX");

    EXPECT_TRUE(manager.getCustomParamValue("Model_Path", custom).isUndefined());
    EXPECT_EQ(recorder.events.size(), 1u);
}

TEST_F(ParameterManagerTest, CreatingAnExistingIdOfEitherTypeChangesNothing)
{
    TreeChangeRecorder recorder(manager.state);
    // Creating p1, a host PARAM child, or sdk_version, which already exist, sends no event and
    // keeps the old value: sdk_version still reads 0.2.3.
    manager.createAndAddCustomParam("p1", 7, custom);
    manager.createAndAddCustomParam("sdk_version", "9", custom);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(manager.getCustomParamValue("sdk_version", custom).toString(), "0.2.3");
}

TEST_F(ParameterManagerTest, WritingAHostParameterIdMovesItsChild)
{
    // The custom write also reaches host parameter children: p1 keeps its PARAM type, takes the
    // float and moves to the end.
    manager.setCustomParamValue("p1", 0.25f, custom);
    EXPECT_EQ(lastChild().getType().toString(), "PARAM");
    EXPECT_EQ(lastChild()["id"].toString(), "p1");
    EXPECT_FLOAT_EQ(static_cast<float>(lastChild()["value"]), 0.25f);
}

TEST_F(ParameterManagerTest, WritesKeepTheOrderWritten)
{
    const Strings order{"is_model_loading", "plugin_version", "model_path", "instance_id"};
    for (const auto& id : order)
        manager.setCustomParamValue(id, "x", custom);
    Strings tail;
    // Each write moves its child to the end, so the last four children are the written ids in the
    // order they were written.
    for (int i = 15 - static_cast<int>(order.size()); i < 15; ++i)
        tail.push_back(manager.state.getChild(i)["id"].toString().toStdString());
    EXPECT_EQ(tail, order);
}

TEST(ModelPathText, TreatsUnsetValuesAsNoPath)
{
    using varelon_parameters::modelPathText;
    // A void var, an undefined var and the literal text "undefined" all become an empty path; a
    // real path passes through unchanged.
    EXPECT_EQ(modelPathText(juce::var()), "");
    EXPECT_EQ(modelPathText(juce::var::undefined()), "");
    EXPECT_EQ(modelPathText("undefined"), "");
    EXPECT_EQ(modelPathText("/a/b.pt"), "/a/b.pt");
}
} // namespace
