/*
 * Tests how VarelonAudioProcessor saves and restores its state block. The block holds a 4-byte
 * magic number, a little-endian length, one line of XML and a trailing zero byte. saved and
 * blockWithText build blocks and textOf pulls the XML back out. Each test feeds
 * setStateInformation a good, damaged or hand-built block, then compares the tree or parameter
 * values afterwards. The cases cover round trips, broken headers, wrong child counts or roots,
 * foreign children, non-finite host values, refused XML and control characters, hand-formatted
 * text, and long or unusual paths.
 */
#include "PluginProcessor.h"
#include "TempSettingsFolder.h"

#include <gtest/gtest.h>

namespace
{
// Returns the block getStateInformation writes for the processor's current state.
juce::MemoryBlock saved(VarelonAudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    return block;
}

juce::String textOf(const juce::MemoryBlock& block)
{
    // Skips the 8 header bytes and drops the final zero, so a block of n bytes yields n - 9 bytes
    // of XML text from offset 8.
    return juce::String::fromUTF8(static_cast<const char*>(block.getData()) + 8, static_cast<int>(block.getSize()) - 9);
}

juce::MemoryBlock blockWithText(const juce::String& xml)
{
    // Lays out a block the same way a saved one is: the same magic number, the text's UTF-8 byte
    // count, the text, then a zero byte. Counting bytes rather than characters keeps the length
    // right for non-ASCII text.
    juce::MemoryBlock block;
    juce::MemoryOutputStream out(block, false);
    out.writeInt(0x21324356);
    out.writeInt(static_cast<int>(xml.getNumBytesAsUTF8()));
    out << xml;
    out.writeByte(0);
    // Flushed before returning, so the block's size already matches what was written when it is
    // handed back.
    out.flush();
    return block;
}

class SavedStateTest : public testing::Test
{
protected:
    // Declared before processor, so the settings folder is built first and outlives it.
    TempSettingsFolder settings;
    VarelonAudioProcessor processor;

    juce::String treeXml() const { return processor.parameters.state.toXmlString(); }
};

TEST_F(SavedStateTest, BlockIsMagicLengthOneLineOfXmlAndAZero)
{
    const auto block = saved(processor);
    const auto* bytes = static_cast<const juce::uint8*>(block.getData());
    ASSERT_GT(block.getSize(), 9u);
    // The four magic bytes read as VC2!, followed by a little-endian length equal to the block
    // size minus the 8 header bytes and the 1 trailing zero.
    EXPECT_EQ(juce::String::fromUTF8(reinterpret_cast<const char*>(bytes), 4), "VC2!");
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes + 4), block.getSize() - 9);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);

    const auto text = textOf(block);
    // The XML declaration and the root share one line, separated by a space, with no newline
    // anywhere. The boolean is saved as 0, and instance_id is the last child.
    EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VarelonValueTree>")) << text;
    EXPECT_FALSE(text.containsChar('\n'));
    EXPECT_TRUE(text.contains("<PARAMX id=\"is_model_loading\" value=\"0\"/>"));
    EXPECT_TRUE(text.endsWith("<PARAMX id=\"instance_id\" value=\"" + processor.instanceIdText + "\"/></VarelonValueTree>"));
}

TEST_F(SavedStateTest, RestoreBringsBackOrderAndIdsWithEveryValueAsText)
{
    // A path with a non-ASCII character, an ampersand and double quotes; the saved text must hold
    // each in its escaped form.
    const auto path = juce::String::fromUTF8("/models/caf\xc3\xa9 & \"x\".pt");
    processor.parameters.setCustomParamValue("model_path", path, ParameterManager::customParam);
    const auto block = saved(processor);
    EXPECT_TRUE(textOf(block).contains("/models/caf&#233; &amp; &quot;x&quot;.pt"));

    TempSettingsFolder otherSettings;
    VarelonAudioProcessor other;
    // Restored into a second processor with its own settings folder: types, ids and order match
    // the original, yet every value comes back as a string.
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
    // instance_id is restored as well, so the second processor's tree now holds the first one's
    // id.
    EXPECT_EQ(other.parameters.getCustomParamValue("instance_id", ParameterManager::customParam).toString(),
              processor.instanceIdText);
}

TEST_F(SavedStateTest, MalformedBlocksLeaveTheTreeAlone)
{
    const auto good = saved(processor);
    // Copies the good block and lets the given lambda change its bytes in place.
    const auto withBytes = [&](auto change) {
        juce::MemoryBlock block(good);
        change(static_cast<juce::uint8*>(block.getData()), block);
        return block;
    };
    const auto setLength = [](juce::uint8* bytes, juce::uint32 length) {
        // Overwrites the 4-byte length field at offset 4, copying the value in the host's byte
        // order.
        std::memcpy(bytes + 4, &length, 4);
    };
    const auto xml = textOf(good);
    // Every case must be refused. They are: too short to hold more than the header, a wrong magic
    // byte, a zero length, a length with its top bit set, text cut short, 16 or 14 children, and a
    // differently named root.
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
    // A non-default path makes any overwrite by a refused block show up in the XML comparison.
    processor.parameters.setCustomParamValue("model_path", "/keep.pt", ParameterManager::customParam);
    const auto before = treeXml();
    for (const auto& [name, block] : cases)
    {
        // Each case is passed with its real size, and the whole tree's XML must be unchanged
        // afterwards.
        processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        EXPECT_EQ(treeXml(), before) << name;
    }
}

TEST_F(SavedStateTest, AcceptsABlockWithoutItsFinalZeroAndALowerCaseRoot)
{
    processor.parameters.setCustomParamValue("model_path", "/restored.pt", ParameterManager::customParam);
    auto block = saved(processor);
    // Dropping the final zero still restores the path, so the trailing byte is optional on input.
    block.setSize(block.getSize() - 1);
    TempSettingsFolder otherSettings;
    VarelonAudioProcessor other;
    other.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    EXPECT_EQ(other.parameters.getCustomParamValue("model_path", ParameterManager::customParam).toString(), "/restored.pt");

    // The root name is matched without regard to case. The restored tree takes the block's
    // spelling, and later saves keep it.
    const auto lower = blockWithText(textOf(saved(processor)).replace("VarelonValueTree", "varelonvaluetree"));
    other.setStateInformation(lower.getData(), static_cast<int>(lower.getSize()));
    EXPECT_EQ(other.parameters.state.getType().toString(), "varelonvaluetree");
    EXPECT_TRUE(textOf(saved(other)).contains("<varelonvaluetree>"));
}

TEST_F(SavedStateTest, ARestoredTreeHoldsExactlyTheProcessorsOwnChildren)
{
    processor.parameters.setCustomParamValue("model_path", "/current.pt", ParameterManager::customParam);
    const auto own = saved(processor);
    const auto xml = textOf(own);
    const auto param = [](const char* id, const char* value)
    { return juce::String("<PARAM id=\"") + id + "\" value=\"" + value + "\"/>"; };
    // Fifteen children each, so every block passes the count check.
    juce::String foreign = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VarelonValueTree>";
    // This foreign block has the right root and child count, but no child whose type or id the
    // processor uses.
    for (int i = 0; i < 15; ++i)
        foreign << "<OTHER id=\"other" << i << "\" value=\"" << i << "\"/>";
    foreign << "</VarelonValueTree>";
    // Odd blocks that all pass the count check: only foreign children; wet_gain replaced by a
    // second p1; sdk_version dropped and a second model_path added at the end; sdk_version retyped
    // from PARAMX to PARAM.
    const juce::String odd[] = {
        foreign,
        xml.replace(param("wet_gain", "1.0"), param("p1", "0.75")),
        xml.replace("<PARAMX id=\"sdk_version\" value=\"0.2.3\"/>", "")
            .replace("</VarelonValueTree>",
                     "<PARAMX id=\"model_path\" value=\"/second.pt\"/></VarelonValueTree>"),
        xml.replace("<PARAMX id=\"sdk_version\"", "<PARAM id=\"sdk_version\""),
    };
    // Sorted "type id" strings, so the comparison ignores order but still catches duplicates and
    // changed types.
    const auto ids = [](const juce::ValueTree& tree)
    {
        juce::StringArray result;
        for (const auto& child : tree)
            result.add(child.getType().toString() + " " + child["id"].toString());
        result.sort(false);
        return result;
    };
    const auto ownIds = ids(processor.parameters.state);
    ASSERT_TRUE(xml.contains(param("wet_gain", "1.0"))) << xml;

    for (const auto& text : odd)
    {
        SCOPED_TRACE(text);
        const auto block = blockWithText(text);
        processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        // Whatever the block held, the tree keeps exactly the processor's own set of types and
        // ids.
        EXPECT_EQ(ids(processor.parameters.state), ownIds);
        // What the odd block lacks keeps its current value; the first of two children wins.
        EXPECT_EQ(
            processor.parameters.getCustomParamValue("model_path", ParameterManager::customParam).toString(),
            "/current.pt");
        // wet_gain stays at 1.0 even when its child was swapped for a second p1 carrying 0.75.
        EXPECT_FLOAT_EQ(processor.rawWet->load(), 1.0f);

        // So the processor's own states are still taken afterwards.
        const auto normal = blockWithText(xml.replace("/current.pt", "/normal.pt"));
        // A normal block must still restore afterwards; own then puts the starting state back for
        // the next case.
        processor.setStateInformation(normal.getData(), static_cast<int>(normal.getSize()));
        EXPECT_EQ(
            processor.parameters.getCustomParamValue("model_path", ParameterManager::customParam).toString(),
            "/normal.pt");
        processor.setStateInformation(own.getData(), static_cast<int>(own.getSize()));
    }
}

TEST_F(SavedStateTest, AHostParameterValueThatIsNotAFiniteNumberKeepsTheCurrentValue)
{
    // Sets dry_gain to 0.25 through the host path, so the saved text holds 0.25.
    auto* dry = processor.parameters.getParameter("dry_gain");
    dry->setValueNotifyingHost(dry->convertTo0to1(0.25f));
    const auto xml = textOf(saved(processor));
    ASSERT_TRUE(xml.contains("<PARAM id=\"dry_gain\" value=\"0.25\"/>")) << xml;
    // Each value is non-finite or beyond float range (1e39 is above float max, about 3.4e38).
    // dry_gain must keep 0.25, while the rest of the same block, here p1 set to 0.75, is still
    // applied.
    for (const auto* value : {"nan", "NaN", "inf", "-inf", "1e39"})
    {
        SCOPED_TRACE(value);
        const auto block = blockWithText(
            xml.replace("<PARAM id=\"dry_gain\" value=\"0.25\"/>",
                        juce::String("<PARAM id=\"dry_gain\" value=\"") + value + "\"/>")
                .replace("<PARAM id=\"p1\" value=\"0.5\"/>", "<PARAM id=\"p1\" value=\"0.75\"/>"));
        processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        EXPECT_FLOAT_EQ(processor.rawDry->load(), 0.25f);
        EXPECT_FLOAT_EQ(processor.rawP1->load(), 0.75f) << "the rest of the state is restored";
        // p1 goes back to 0.5 so that each later case must apply 0.75 again for its check to mean
        // anything.
        processor.parameters.getParameter("p1")->setValueNotifyingHost(0.5f);
    }
}

TEST_F(SavedStateTest, HostileTextNeverReachesTheXmlParser)
{
    const auto xml = textOf(saved(processor));
    // The opening of the final child serves as an anchor for inserting text just before it.
    const juce::String lastChild = "<PARAMX id=\"instance_id\"";
    // As deep as the size limit allows.
    const auto deep = juce::String::repeatedString("<a>", 20000);
    // Each has the processor's fifteen children, so only the text check can refuse it.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"entity definitions",
         "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"&e;&e;\">]>" +
             xml.fromFirstOccurrenceOf("?>", false, false).replace("0.2.3", "&e;").toStdString()},
        {"processing instruction", xml.replace(lastChild, "<?p?>y" + lastChild).toStdString()},
        {"20 000 nested elements", xml.replace(lastChild, deep + lastChild).toStdString()},
        {"comment", xml.replace(lastChild, "<!-- c -->" + lastChild).toStdString()},
        {"unknown entity", xml.replace("0.2.3", "&e;").toStdString()},
        {"character zero", xml.replace("0.2.3", "&#0;").toStdString()},
        {"beyond Unicode", xml.replace("0.2.3", "&#1114112;").toStdString()},
        {"overlong UTF-8", xml.replace("0.2.3", "\xc0\xae").toStdString()},
        {"over 64 KiB of references, slow to parse",
         xml.replace("0.2.3", juce::String::repeatedString("&#x10FFFF;", 6554)).toStdString()},
        {"attribute name twice",
         xml.replace("<PARAM id=\"input_gain\" value=\"0.0\"/>",
                     "<PARAM id=\"input_gain\" value=\"0.0\" id=\"output_gain\" value=\"3.0\"/>")
             .toStdString()},
        {"attribute name twice on the root",
         xml.replace("<VarelonValueTree>", "<VarelonValueTree a=\"1\" a=\"2\">").toStdString()},
        {"escape as a reference", xml.replace("0.2.3", "&#27;[31m").toStdString()},
        {"line break as a hex reference", xml.replace("0.2.3", "&#xA;").toStdString()},
        {"C1 control as a reference", xml.replace("0.2.3", "&#155;").toStdString()},
        {"delete as a reference", xml.replace("0.2.3", "&#x7f;").toStdString()},
        {"raw line break", xml.replace("0.2.3", "0.2\n3").toStdString()},
        {"raw tab", xml.replace("0.2.3", "0.2\t3").toStdString()},
        {"raw delete", xml.replace("0.2.3", "\x7f").toStdString()},
        {"raw C1 control", xml.replace("0.2.3", juce::String::fromUTF8("\xc2\x9b")).toStdString()},
    };
    // A non-default path makes any partial restore visible in the XML comparison.
    processor.parameters.setCustomParamValue("model_path", "/keep.pt", ParameterManager::customParam);
    const auto before = treeXml();
    // Where a lead byte of F8 to FF ends the text, a decoder that trusts it reads past the end; which
    // length makes that leave the allocation depends on its rounding, so try a few.
    const auto unclosed = xml.upToFirstOccurrenceOf("0.2.3", false, false).toStdString();
    // Sixteen variants: padding of 0 to 15 bytes, ending in a byte from F8 to FF that repeats
    // every eight.
    for (int padding = 0; padding < 16; ++padding)
        cases.emplace_back("unclosed attribute ending in a byte of F8 to FF, padding " +
                               std::to_string(padding),
                           unclosed + std::string(static_cast<size_t>(padding), 'x') +
                               static_cast<char>(0xF8 + padding % 8));
    for (const auto& [name, text] : cases)
    {
        SCOPED_TRACE(name);
        // Written with the raw byte count and no trailing zero, so each byte reaches the parser
        // exactly as given, even where it is not valid UTF-8.
        juce::MemoryBlock block;
        juce::MemoryOutputStream out(block, false);
        out.writeInt(0x21324356);
        out.writeInt(static_cast<int>(text.size()));
        out.write(text.data(), text.size());
        out.flush();
        processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        // Each case is refused as a whole: the tree's XML must equal what it was before.
        EXPECT_EQ(treeXml(), before);
    }
}

TEST_F(SavedStateTest, StatesWrittenByHandOrByThePreviousVersionStillRestore)
{
    // The previous version's block for a fresh processor, with a model path, and the same laid out by hand.
    const juce::String previous =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VarelonValueTree><PARAM id=\"dry_gain\" value=\"0.5\"/>"
        "<PARAM id=\"input_gain\" value=\"0.0\"/><PARAM id=\"output_gain\" value=\"0.0\"/>"
        "<PARAM id=\"p1\" value=\"0.5\"/><PARAM id=\"p2\" value=\"0.5\"/><PARAM id=\"p3\" value=\"0.5\"/>"
        "<PARAM id=\"p4\" value=\"0.5\"/><PARAM id=\"wet_gain\" value=\"1.0\"/>"
        "<PARAMX id=\"plugin_version\" value=\"1.1.1\"/><PARAMX id=\"sdk_version\" value=\"0.2.3\"/>"
        "<PARAMX id=\"model_id\" value=\"0\"/><PARAMX id=\"preset_id\" value=\"0\"/>"
        "<PARAMX id=\"is_model_loading\" value=\"0\"/><PARAMX id=\"instance_id\" value=\"12345\"/>"
        "<PARAMX id=\"model_path\" value=\"/models/caf&#233; &amp; &quot;x&quot; "
        "&#x263a;.pt\"/></VarelonValueTree>";
    // The same content with newlines, indentation and a space before each />, to show that
    // whitespace between elements is accepted.
    const auto byHand =
        previous.replace("<PARAM", "\n  <PARAM").replace("/>", " />").replace("</Var", "\n</Var");
    for (const auto& text : {previous, byHand})
    {
        SCOPED_TRACE(text);
        processor.parameters.setCustomParamValue("model_path", "/other.pt", ParameterManager::customParam);
        const auto block = blockWithText(text);
        processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        EXPECT_EQ(
            processor.parameters.getCustomParamValue("model_path", ParameterManager::customParam).toString(),
            juce::String::fromUTF8("/models/caf\xc3\xa9 & \"x\" \xe2\x98\xba.pt"));
        // previous places model_path after instance_id. Restoring still keeps 15 children and
        // reads the path with its references decoded.
        EXPECT_EQ(processor.parameters.state.getNumChildren(), 15);
    }
}

TEST_F(SavedStateTest, TheLongestEscapedPathAndCharactersBesideTheControlsComeBack)
{
    // A path as long as the system allows, every byte escaped to six; then the printable characters
    // next to the refused ranges, raw and as references, and characters whose UTF-8 continuation
    // bytes fall in 80 to 9F.
    const juce::String paths[] = {
        "/" + juce::String::repeatedString("\"", 4095),
        juce::String::fromUTF8("/ ~\xc2\xa0\xc4\x81\xe2\x80\x9c\xf0\x9f\x8e\x9b.pt"),
    };
    for (const auto& path : paths)
    {
        SCOPED_TRACE(path.substring(0, 40));
        // Each path must survive a round trip: saved, overwritten with another path, restored,
        // then read back equal.
        processor.parameters.setCustomParamValue("model_path", path, ParameterManager::customParam);
        const auto block = saved(processor);
        processor.parameters.setCustomParamValue("model_path", "/other.pt", ParameterManager::customParam);
        processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        EXPECT_EQ(
            processor.parameters.getCustomParamValue("model_path", ParameterManager::customParam).toString(),
            path);
    }
    processor.parameters.setCustomParamValue("model_path", "/placeholder.pt", ParameterManager::customParam);
    // The same characters written as the references &#x20; and &#126; or as raw UTF-8 must decode
    // to the second path, so the references count as a space and a tilde.
    const auto raw = blockWithText(
        textOf(saved(processor))
            .replace("/placeholder.pt", juce::String::fromUTF8("/&#x20;&#126;\xc2\xa0\xc4\x81\xe2\x80"
                                                               "\x9c\xf0\x9f\x8e\x9b.pt")));
    processor.setStateInformation(raw.getData(), static_cast<int>(raw.getSize()));
    EXPECT_EQ(
        processor.parameters.getCustomParamValue("model_path", ParameterManager::customParam).toString(),
        paths[1]);
}

TEST_F(SavedStateTest, RestoreRedirectsTheTreeAndSetsHostParameters)
{
    auto* wet = processor.parameters.getParameter("wet_gain");
    // setValueNotifyingHost takes a normalized value; wet_gain's range is 0 to 1, so 0.25 is also
    // its real value.
    wet->setValueNotifyingHost(0.25f);
    const auto block = saved(processor);
    wet->setValueNotifyingHost(1.0f);
    // Restoring after the change to 1.0 must put 0.25 back into the value read through rawWet.
    processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    EXPECT_FLOAT_EQ(processor.rawWet->load(), 0.25f);
}
} // namespace
