/*
 * Tests what a newly built VarelonAudioProcessor exposes. It checks the order, types and first
 * values of the 15 children in its state tree, and the eight float parameters the host sees with
 * their ranges. It also checks which bus layouts are accepted, its fixed answers to host queries,
 * and the error log it opens and trims on construction. A last test builds processors repeatedly
 * and compares their instance ids. Each test keeps a TempSettingsFolder alive for the whole life
 * of every processor it builds.
 */
#include "PluginProcessor.h"
#include "TempSettingsFolder.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
using Strings = std::vector<std::string>;

TEST(Processor, FreshTreeHoldsTheHostThenTheCustomParametersInOrder)
{
    TempSettingsFolder settings;
    VarelonAudioProcessor processor;
    const auto& tree = processor.parameters.state;
    EXPECT_EQ(tree.getType().toString(), "VarelonValueTree");
    // ASSERT rather than EXPECT, so the loops below never index a child that is not there.
    ASSERT_EQ(tree.getNumChildren(), 15);

    struct Expected { const char* type; const char* id; juce::var value; };
    // The tree holds the eight host parameters sorted by id, unlike the host's order tested below,
    // then the custom ones. The fifteenth child, instance_id, is checked on its own because its
    // value differs for each processor.
    const Expected expected[] = {
        {"PARAM", "dry_gain", 0.5}, {"PARAM", "input_gain", 0.0}, {"PARAM", "output_gain", 0.0},
        {"PARAM", "p1", 0.5}, {"PARAM", "p2", 0.5}, {"PARAM", "p3", 0.5}, {"PARAM", "p4", 0.5},
        {"PARAM", "wet_gain", 1.0}, {"PARAMX", "plugin_version", "1.1.1"}, {"PARAMX", "sdk_version", "0.2.3"},
        {"PARAMX", "model_id", 0}, {"PARAMX", "preset_id", 0}, {"PARAMX", "model_path", juce::String()},
        {"PARAMX", "is_model_loading", false},
    };
    for (int i = 0; i < 14; ++i)
    {
        const auto child = tree.getChild(i);
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(child.getType().toString(), expected[i].type);
        EXPECT_EQ(child["id"].toString(), expected[i].id);
        // Host values are the framework's floating-point numbers; custom values keep the type written.
        if (expected[i].value.isDouble())
            EXPECT_DOUBLE_EQ(static_cast<double>(child["value"]), static_cast<double>(expected[i].value));
        else
            EXPECT_TRUE(child["value"].equalsWithSameType(expected[i].value)) << child["value"].toString();
    }

    // instance_id must be a nonnegative int whose text equals the processor's instanceIdText.
    const auto idChild = tree.getChild(14);
    EXPECT_EQ(idChild["id"].toString(), "instance_id");
    EXPECT_TRUE(idChild["value"].isInt());
    EXPECT_GE(static_cast<int>(idChild["value"]), 0);
    EXPECT_EQ(idChild["value"].toString(), processor.instanceIdText);
}

TEST(Processor, HostSeesTheEightParametersInOrderWithTheirRanges)
{
    TempSettingsFolder settings;
    VarelonAudioProcessor processor;
    struct Expected { const char* id; float min, max, def; };
    const Expected expected[] = {{"p1", 0, 1, 0.5f}, {"p2", 0, 1, 0.5f}, {"p3", 0, 1, 0.5f}, {"p4", 0, 1, 0.5f},
                                 {"wet_gain", 0, 1, 1}, {"dry_gain", 0, 1, 0.5f},
                                 {"output_gain", -30, 30, 0}, {"input_gain", -30, 30, 0}};
    const auto& params = processor.getParameters();
    // ASSERT guards the fixed eight-step loop below.
    ASSERT_EQ(params.size(), 8);
    for (int i = 0; i < 8; ++i)
    {
        // Each host parameter must be an AudioParameterFloat whose name equals its id. Its range
        // must step by 0.01 with a linear skew of 1, and get() must return the default.
        auto* param = dynamic_cast<juce::AudioParameterFloat*>(params[i]);
        ASSERT_NE(param, nullptr);
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(param->getParameterID(), expected[i].id);
        EXPECT_EQ(param->getName(100), expected[i].id);
        EXPECT_EQ(param->range.start, expected[i].min);
        EXPECT_EQ(param->range.end, expected[i].max);
        EXPECT_FLOAT_EQ(param->range.interval, 0.01f);
        EXPECT_FLOAT_EQ(param->range.skew, 1.0f);
        EXPECT_FLOAT_EQ(param->get(), expected[i].def);
    }
}

TEST(Processor, SupportsMatchingMonoOrStereoLayoutsOnly)
{
    TempSettingsFolder settings;
    VarelonAudioProcessor processor;
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    // Builds a layout from input and output bus lists; an empty list means no bus on that side.
    const auto layout = [](juce::Array<juce::AudioChannelSet> ins, juce::Array<juce::AudioChannelSet> outs) {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses = ins;
        l.outputBuses = outs;
        return l;
    };
    struct Case { const char* name; juce::AudioProcessor::BusesLayout layout; bool supported; };
    // Only one mono bus to one mono bus, or one stereo bus to one stereo bus, is accepted.
    // Mismatched widths, a missing side and 5.1 are all refused.
    const Case cases[] = {
        {"stereo", layout({stereo}, {stereo}), true},
        {"mono", layout({mono}, {mono}), true},
        {"stereo to mono", layout({stereo}, {mono}), false},
        {"mono to stereo", layout({mono}, {stereo}), false},
        {"no input", layout({}, {stereo}), false},
        {"no output", layout({stereo}, {}), false},
        {"surround", layout({juce::AudioChannelSet::create5point1()}, {juce::AudioChannelSet::create5point1()}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(processor.isBusesLayoutSupported(c.layout), c.supported) << c.name;
}

TEST(Processor, FixedAnswersToTheHost)
{
    TempSettingsFolder settings;
    VarelonAudioProcessor processor;
    // Answers a host reads: no MIDI in or out, no tail, an editor, a single program with an empty
    // name whatever the index, and stereo buses named Input and Output.
    EXPECT_EQ(processor.getName(), "varelon");
    EXPECT_FALSE(processor.acceptsMidi());
    EXPECT_FALSE(processor.producesMidi());
    EXPECT_FALSE(processor.isMidiEffect());
    EXPECT_EQ(processor.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE(processor.hasEditor());
    EXPECT_EQ(processor.getNumPrograms(), 1);
    EXPECT_EQ(processor.getCurrentProgram(), 0);
    EXPECT_EQ(processor.getProgramName(3), "");
    EXPECT_EQ(processor.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(processor.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(processor.getTotalNumInputChannels(), 2);
    EXPECT_EQ(processor.getTotalNumOutputChannels(), 2);
    // A new processor starts muted with fadeState 1. It holds four parameter queues, as many as p1
    // to p4, and two input queues, as many as its input channels.
    EXPECT_TRUE(processor.muted);
    EXPECT_EQ(processor.fadeState, 1);
    EXPECT_EQ(processor.paramQueues.size(), 4u);
    EXPECT_EQ(processor.inputQueues.size(), 2u);
}

TEST(Processor, OpensTheErrorLogAndTrimsALongOneOnConstruction)
{
    TempSettingsFolder settings;
    // The log file sits in the varelon folder of the temporary settings, so the test only reads
    // its own log.
    const auto log = settings.varelonFolder().getChildFile("varelon.log");
    {
        // The braces end the processor's life, so the file is checked after destruction and must
        // already hold its header line.
        VarelonAudioProcessor processor;
    }
    ASSERT_TRUE(log.existsAsFile());
    EXPECT_TRUE(log.loadFileAsString().contains("Varelon Error Log"));

    juce::String longLog;
    // 4000 lines of about 60 bytes make well over 200 KiB, past the size the trim keeps.
    for (int i = 0; i < 4000; ++i)
        longLog << "old line " << i << " of an error log that has grown for a long time\n";
    ASSERT_GT(longLog.length(), 200 * 1024);
    log.replaceWithText(longLog);
    {
        VarelonAudioProcessor processor;
    }
    const auto trimmed = log.loadFileAsString();
    // After the next construction the file is at most 128 KiB plus 1 KiB. It keeps the newest
    // line, drops the oldest, and holds the header again.
    EXPECT_LE(log.getSize(), 128 * 1024 + 1024);
    EXPECT_FALSE(trimmed.contains("old line 0 of"));
    EXPECT_TRUE(trimmed.contains("old line 3999 of"));
    EXPECT_TRUE(trimmed.contains("Varelon Error Log"));
}

TEST(Processor, CanBeBuiltAndDestroyedRepeatedlyWithIndependentIds)
{
    TempSettingsFolder settings;
    std::set<juce::String> ids;
    // Four processors are built and destroyed in turn. At least three distinct ids are required,
    // so a single repeat is tolerated.
    for (int i = 0; i < 4; ++i)
    {
        VarelonAudioProcessor processor;
        ids.insert(processor.instanceIdText);
    }
    EXPECT_GE(ids.size(), 3u);
}
} // namespace
