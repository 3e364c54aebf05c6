#include "PluginEditor.h"
#include "TempSettingsFolder.h"
#include "VarelonParameters.h"
#include "WebUiTestSupport.h"

#include <gtest/gtest.h>

namespace
{
const juce::String loadingFlag = varelon_parameters::param_name_is_model_loading;

/** A processor and its editor, with a recording browser standing in for the page. The log
    outlives the editor, so a test can see that nothing arrives after it is gone.
*/
struct WebUiEditor : ::testing::Test
{
    WebUiEditor()
    {
        auto recording = std::make_unique<RecordingBrowser>(log);
        browser = recording.get();
        editor = std::make_unique<VarelonAudioProcessorEditor>(processor, processor.parameters,
                                                               std::move(recording));
    }

    void setLoading(const juce::var& value)
    {
        processor.parameters.setCustomParamValue(loadingFlag, value, ParameterManager::customParam);
    }

    std::vector<juce::var> loadingEvents() const { return eventsIn(*log, loadingFlag); }

    /** Waits for the next state-change batch and applies it to the page's mirror. */
    void applyNextBatch()
    {
        log->clear();
        ASSERT_TRUE(pumpUntil([this] { return !eventsIn(*log, "valueTreeStateChange").empty(); }));
        ASSERT_TRUE(mirror.apply(recordsIn(*log)));
    }

    TempSettingsFolder settings;
    VarelonAudioProcessor processor;
    RecordingBrowser::Log log = std::make_shared<juce::StringArray>();
    RecordingBrowser* browser = nullptr;
    std::unique_ptr<VarelonAudioProcessorEditor> editor;
    MirrorTree mirror;
};

TEST_F(WebUiEditor, OpensAt690By750AndResizesAtAFixedRatioWithTheWebViewFillingIt)
{
    EXPECT_EQ(editor->getBounds(), juce::Rectangle<int>(0, 0, 690, 750));
    EXPECT_EQ(browser->getBounds(), editor->getLocalBounds());
    EXPECT_TRUE(editor->isResizable());

    // A position other than (0, 0) inside a parent still leaves the web view filling the editor.
    juce::Component parent;
    parent.setSize(2000, 2000);
    parent.addAndMakeVisible(*editor);
    for (const auto asked : {juce::Rectangle<int>(0, 40, 100, 100), juce::Rectangle<int>(10, 40, 920, 1000),
                             juce::Rectangle<int>(0, 40, 1000, 1000), juce::Rectangle<int>(0, 40, 2000, 300)})
    {
        editor->setBoundsConstrained(asked);
        const auto size = editor->getBounds();
        EXPECT_GE(size.getWidth(), 345);
        EXPECT_GE(size.getHeight(), 375);
        EXPECT_NEAR(size.getWidth() / (double)size.getHeight(), 0.92, 0.005) << size.toString();
        EXPECT_EQ(browser->getBounds(), editor->getLocalBounds());
    }
    parent.removeChildComponent(editor.get());

    // The processor's own editor is this one, on the page address, and starts no browser off screen.
    std::unique_ptr<juce::AudioProcessorEditor> own{processor.createEditor()};
    EXPECT_NE(dynamic_cast<VarelonAudioProcessorEditor*>(own.get()), nullptr);
    EXPECT_TRUE(processor.hasEditor());
}

TEST_F(WebUiEditor, ForwardsOnlyBooleanLoadingFlagChangesInOrderAndNeverDirectly)
{
    setLoading(true);
    setLoading(false);
    EXPECT_TRUE(loadingEvents().empty()) << "the hand-over is always posted";
    ASSERT_TRUE(pumpUntil([this] { return loadingEvents().size() == 2; }));
    EXPECT_EQ(loadingEvents()[0]["data"], juce::var(true));
    EXPECT_EQ(loadingEvents()[1]["data"], juce::var(false));

    // Text values (from the page, or a restored state) and other children are not forwarded.
    browser->post(
        R"({"eventType": "Plugin::setHiddenParameter", "data": {"id": "is_model_loading", "value": true}})");
    browser->post(
        R"({"eventType": "Plugin::setHiddenParameter", "data": {"id": "model_id", "value": true}})");
    pumpFor(100);
    EXPECT_EQ(loadingEvents().size(), 2u);
}

TEST_F(WebUiEditor, AHandOverThatFindsTheEditorDeletedSendsNothing)
{
    setLoading(true);
    editor.reset();
    setLoading(false);
    pumpFor(100);
    EXPECT_TRUE(loadingEvents().empty());
}

TEST_F(WebUiEditor, ARestoredTreeGetsANewRouterAndClientAndAFullSyncToThePage)
{
    browser->post(R"({"eventType": "Plugin::init"})");
    applyNextBatch();
    ASSERT_TRUE(mirror.equals(processor.parameters.state));

    juce::MemoryBlock saved;
    processor.getStateInformation(saved);
    browser->post(R"({"eventType": "Plugin::setHiddenParameter", "data": {"id": "model_id", "value": 7}})");
    applyNextBatch();

    log->clear();
    processor.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    EXPECT_TRUE(log->isEmpty()) << "the rebuild itself sends nothing at once";
    applyNextBatch();
    EXPECT_TRUE(mirror.equals(processor.parameters.state));
    EXPECT_EQ(processor.parameters.state.getChildWithProperty("id", "model_id")["value"].toString(), "0");

    // Page events reach the new tree, and its changes reach the page.
    browser->post(R"({"eventType": "Plugin::setHiddenParameter", "data": {"id": "preset_id", "value": 4}})");
    EXPECT_EQ(processor.parameters.state.getChildWithProperty("id", "preset_id")["value"].toString(), "4");
    applyNextBatch();
    EXPECT_TRUE(mirror.equals(processor.parameters.state));

    setLoading(true);
    ASSERT_TRUE(pumpUntil([this] { return loadingEvents().size() == 1; }));
}
} // namespace
