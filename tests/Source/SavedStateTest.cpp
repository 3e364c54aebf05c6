#include "PluginProcessor.h"
#include "TempSettingsFolder.h"

#include <gtest/gtest.h>

namespace
{
juce::MemoryBlock saved(VarelonAudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    return block;
}

juce::String textOf(const juce::MemoryBlock& block)
{
    return juce::String::fromUTF8(static_cast<const char*>(block.getData()) + 8, static_cast<int>(block.getSize()) - 9);
}

juce::MemoryBlock blockWithText(const juce::String& xml)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out(block, false);
    out.writeInt(0x21324356);
    out.writeInt(static_cast<int>(xml.getNumBytesAsUTF8()));
    out << xml;
    out.writeByte(0);
    out.flush();
    return block;
}

class SavedStateTest : public testing::Test
{
protected:
    TempSettingsFolder settings;
    VarelonAudioProcessor processor;

    juce::String treeXml() const { return processor.parameters.state.toXmlString(); }
};

TEST_F(SavedStateTest, BlockIsMagicLengthOneLineOfXmlAndAZero)
{
    const auto block = saved(processor);
    const auto* bytes = static_cast<const juce::uint8*>(block.getData());
    ASSERT_GT(block.getSize(), 9u);
    EXPECT_EQ(juce::String::fromUTF8(reinterpret_cast<const char*>(bytes), 4), "VC2!");
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes + 4), block.getSize() - 9);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);

    const auto text = textOf(block);
    EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VarelonValueTree>")) << text;
    EXPECT_FALSE(text.containsChar('\n'));
    EXPECT_TRUE(text.contains("<PARAMX id=\"is_model_loading\" value=\"0\"/>"));
    EXPECT_TRUE(text.endsWith("<PARAMX id=\"instance_id\" value=\"" + processor.instanceIdText + "\"/></VarelonValueTree>"));
}

TEST_F(SavedStateTest, RestoreBringsBackOrderAndIdsWithEveryValueAsText)
{
    const auto path = juce::String::fromUTF8("/models/caf\xc3\xa9 & \"x\".pt");
    processor.parameters.setCustomParamValue("model_path", path, ParameterManager::customParam);
    const auto block = saved(processor);
    EXPECT_TRUE(textOf(block).contains("/models/caf&#233; &amp; &quot;x&quot;.pt"));

    TempSettingsFolder otherSettings;
    VarelonAudioProcessor other;
    other.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    const auto& restored = other.parameters.state;
    const auto& original = processor.parameters.state;
    ASSERT_EQ(restored.getNumChildren(), original.getNumChildren());
    for (int i = 0; i < restored.getNumChildren(); ++i)
    {
        EXPECT_EQ(restored.getChild(i).getType(), original.getChild(i).getType());
        EXPECT_EQ(restored.getChild(i)["id"].toString(), original.getChild(i)["id"].toString());
        EXPECT_TRUE(restored.getChild(i)["value"].isString()) << i;
    }
    EXPECT_EQ(other.parameters.getCustomParamValue("model_path", ParameterManager::customParam).toString(), path);
    EXPECT_EQ(other.parameters.getCustomParamValue("instance_id", ParameterManager::customParam).toString(),
              processor.instanceIdText);
}

TEST_F(SavedStateTest, MalformedBlocksLeaveTheTreeAlone)
{
    const auto good = saved(processor);
    const auto withBytes = [&](auto change) {
        juce::MemoryBlock block(good);
        change(static_cast<juce::uint8*>(block.getData()), block);
        return block;
    };
    const auto setLength = [](juce::uint8* bytes, juce::uint32 length) {
        std::memcpy(bytes + 4, &length, 4);
    };
    const auto xml = textOf(good);
    const std::pair<const char*, juce::MemoryBlock> cases[] = {
        {"eight bytes", juce::MemoryBlock(good.getData(), 8)},
        {"wrong magic", withBytes([](juce::uint8* b, auto&) { b[0] = 'X'; })},
        {"zero length", withBytes([&](juce::uint8* b, auto&) { setLength(b, 0); })},
        {"top bit set", withBytes([&](juce::uint8* b, auto&) { setLength(b, 0x80000010u); })},
        // The length still counts the whole text, so the text just stops where the data ends.
        {"truncated text", juce::MemoryBlock(good.getData(), good.getSize() / 2)},
        {"one child more", blockWithText(xml.replace("</VarelonValueTree>", "<PARAMX id=\"x\" value=\"1\"/></VarelonValueTree>"))},
        {"one child fewer", blockWithText(xml.replace("<PARAMX id=\"sdk_version\" value=\"0.2.3\"/>", ""))},
        {"other root", blockWithText(xml.replace("VarelonValueTree", "OtherTree"))},
    };
    processor.parameters.setCustomParamValue("model_path", "/keep.pt", ParameterManager::customParam);
    const auto before = treeXml();
    for (const auto& [name, block] : cases)
    {
        processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        EXPECT_EQ(treeXml(), before) << name;
    }
}

TEST_F(SavedStateTest, AcceptsABlockWithoutItsFinalZeroAndALowerCaseRoot)
{
    processor.parameters.setCustomParamValue("model_path", "/restored.pt", ParameterManager::customParam);
    auto block = saved(processor);
    block.setSize(block.getSize() - 1);
    TempSettingsFolder otherSettings;
    VarelonAudioProcessor other;
    other.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    EXPECT_EQ(other.parameters.getCustomParamValue("model_path", ParameterManager::customParam).toString(), "/restored.pt");

    const auto lower = blockWithText(textOf(saved(processor)).replace("VarelonValueTree", "varelonvaluetree"));
    other.setStateInformation(lower.getData(), static_cast<int>(lower.getSize()));
    EXPECT_EQ(other.parameters.state.getType().toString(), "varelonvaluetree");
    EXPECT_TRUE(textOf(saved(other)).contains("<varelonvaluetree>"));
}

TEST_F(SavedStateTest, AnyChildrenOfTheRightCountAreTakenAndHostParametersGetTheirChildBack)
{
    juce::String xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VarelonValueTree>";
    for (int i = 0; i < 15; ++i)
        xml << "<OTHER id=\"other" << i << "\" value=\"" << i << "\"/>";
    xml << "</VarelonValueTree>";
    const auto block = blockWithText(xml);
    processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    const auto& tree = processor.parameters.state;
    EXPECT_EQ(tree.getChild(0).getType().toString(), "OTHER");
    // Each host parameter gets its child back, and the model-load trigger's read adds "model_path".
    EXPECT_EQ(tree.getNumChildren(), 15 + 8 + 1);
    EXPECT_TRUE(tree.getChildWithProperty("id", "wet_gain").isValid());
}

TEST_F(SavedStateTest, RestoreRedirectsTheTreeAndSetsHostParameters)
{
    auto* wet = processor.parameters.getParameter("wet_gain");
    wet->setValueNotifyingHost(0.25f);
    const auto block = saved(processor);
    wet->setValueNotifyingHost(1.0f);
    processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    EXPECT_FLOAT_EQ(processor.rawWet->load(), 0.25f);
}
} // namespace
