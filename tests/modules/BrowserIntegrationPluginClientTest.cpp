/*
 * Tests how page messages reach the processor's state tree through a router and a client named
 * "Plugin". The fixture posts page messages to a recording browser, then checks the tree, the host
 * parameters and the scripts the browser logged. flushIntoMirror replays each batch of
 * "valueTreeStateChange" records into a mirror tree and compares the result with the processor's
 * tree, so every test also proves that the page could keep its copy from the records alone. The
 * cases cover init, the model path with a real load, hidden and host parameters, values that are
 * not finite numbers, and messages that name nothing.
 */
#include "ModelFixtures.h"
#include "PluginProcessor.h"
#include "TempSettingsFolder.h"
#include "TreeChangeRecorder.h"
#include "WebUiTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace brindlecap::BrowserIntegration;

/** A fresh processor with the page's side of the bridge: router, client "Plugin" and a mirror of
    the state tree that is kept from the records the page receives.
*/
struct WebUiPluginClient : ::testing::Test
{
    // Runs after every member below is built, so each test posts to a client that is already wired
    // to the router.
    WebUiPluginClient() { client.setupBrowserPluginIntegration(); }

    juce::ValueTree& tree() { return processor.parameters.state; }

    /** Waits for the client's next batch, applies it to the mirror and returns its record types. */
    std::vector<int> flushIntoMirror()
    {
        // Clearing first makes the wait below count only batches sent after this call, not
        // metadata or earlier batches.
        browser.log->clear();
        EXPECT_TRUE(pumpUntil([this] { return !eventsIn(*browser.log, "valueTreeStateChange").empty(); }));
        // All records from every batch in the log are applied together, so two batches queued
        // before the flush come back as one list of types.
        const auto records = recordsIn(*browser.log);
        EXPECT_TRUE(mirror.apply(records));
        // On failure both trees are printed as XML to show where they differ.
        EXPECT_TRUE(mirror.equals(tree())) << mirror.tree.toXmlString() << tree().toXmlString();
        return typesOf(records);
    }

    juce::ValueTree child(const juce::String& id) { return tree().getChildWithProperty("id", id); }

    // Members are built in this order: the router needs the browser, and the client needs both the
    // router and the processor's parameters.
    TempSettingsFolder settings;
    VarelonAudioProcessor processor;
    RecordingBrowser browser;
    BrowserIntegration router{browser};
    BrowserIntegrationPluginClient client{router, processor.parameters, "Plugin"};
    // The mirror starts as a copy of the processor's tree, so later batches only need to carry
    // changes.
    MirrorTree mirror{processor.parameters.state.createCopy()};
};

TEST_F(WebUiPluginClient, InitSendsTheExactMetadataThenAFullSync)
{
    browser.post(R"({"eventType": "Plugin::init"})");

    // Sent at once, before any batch.
    ASSERT_EQ(browser.log->size(), 1);
    const juce::String floatEntries =
        R"({"id": "dry_gain", "type": "float", "label": "", "min": 0.0, "max": 1.0, "step": 0.009999999776482582}, )"
        R"({"id": "input_gain", "type": "float", "label": "", "min": -30.0, "max": 30.0, "step": 0.009999999776482582}, )"
        R"({"id": "output_gain", "type": "float", "label": "", "min": -30.0, "max": 30.0, "step": 0.009999999776482582}, )"
        R"({"id": "p1", "type": "float", "label": "", "min": 0.0, "max": 1.0, "step": 0.009999999776482582}, )"
        R"({"id": "p2", "type": "float", "label": "", "min": 0.0, "max": 1.0, "step": 0.009999999776482582}, )"
        R"({"id": "p3", "type": "float", "label": "", "min": 0.0, "max": 1.0, "step": 0.009999999776482582}, )"
        R"({"id": "p4", "type": "float", "label": "", "min": 0.0, "max": 1.0, "step": 0.009999999776482582}, )"
        R"({"id": "wet_gain", "type": "float", "label": "", "min": 0.0, "max": 1.0, "step": 0.009999999776482582}, )";
    // Custom entries carry only their id, with no type or range.
    const juce::String customEntries =
        R"({"id": "plugin_version"}, {"id": "sdk_version"}, {"id": "model_id"}, )"
        R"({"id": "preset_id"}, {"id": "model_path"}, {"id": "is_model_loading"}, )"
        R"({"id": "instance_id"})";
    EXPECT_EQ((*browser.log)[0],
              R"(javascript:receiveMessageFromJuce({"eventType": "Plugin::parameterMetadata", "data": [)" +
                  floatEntries + customEntries + "]})");

    // The page starts from nothing: the full sync alone must rebuild the tree.
    mirror = MirrorTree{};
    EXPECT_EQ(flushIntoMirror(), std::vector<int>{2});
}

TEST_F(WebUiPluginClient, InitTwiceSendsMetadataTwiceAndTwoFullSyncs)
{
    browser.post(R"({"eventType": "Plugin::init"})");
    browser.post(R"({"eventType": "Plugin::init"})");
    // Each init is answered on its own; the two full syncs then arrive in the same flush.
    EXPECT_EQ(eventsIn(*browser.log, "Plugin::parameterMetadata").size(), 2u);
    EXPECT_EQ(flushIntoMirror(), (std::vector<int>{2, 2}));
}

TEST_F(WebUiPluginClient, ModelPathStoresTextMovesTheChildLastAndAsksForALoad)
{
    struct Case
    {
        const char* message;
        const char* storedPath;
        std::vector<int> records;
    };
    // The second case posts the same path again, and its batch lacks the first record that the
    // other cases start with; a number is stored as its text and a missing data field as empty
    // text.
    const Case cases[] = {
        {R"({"eventType": "Plugin::model_path", "data": {"path": "/models/a.pt"}})",
         "/models/a.pt",
         {1, 4, 3, 6}},
        {R"({"eventType": "Plugin::model_path", "data": {"path": "/models/a.pt"}})",
         "/models/a.pt",
         {4, 3, 6}},
        {R"({"eventType": "Plugin::model_path", "data": {"path": 5}})", "5", {1, 4, 3, 6}},
        {R"({"eventType": "Plugin::model_path"})", "", {1, 4, 3, 6}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        // Listens on the processor's own handle, where its load trigger listens.
        TreeChangeRecorder processorSide{tree()};
        browser.post(c.message);

        const auto path = child("model_path")["value"];
        EXPECT_TRUE(path.isString());
        EXPECT_EQ(path.toString(), c.storedPath);
        EXPECT_EQ(tree().indexOf(child("model_path")), tree().getNumChildren() - 1);
        ASSERT_FALSE(processorSide.events.empty());
        // The load request must be the last change the processor's side sees, after the value is
        // stored and the child is moved.
        EXPECT_EQ(processorSide.events.back(), "property .HOST_SETSTATE_REQUEST");
        EXPECT_EQ(flushIntoMirror(), c.records);
    }
}

TEST_F(WebUiPluginClient, ModelPathLoadsTheChosenFile)
{
    // A model loads at the settings of the device it will play on.
    processor.setRateAndBufferSizeDetails(48000.0, 512);
    processor.prepareToPlay(48000.0, 512);
    // A model that reports an unusual latency, so the load is visible in the processor.
    const auto model = settings.folder.getChildFile("latency.pt");
    // The processor takes its latency from the loaded model, so a latency of 123 shows that this
    // file was loaded.
    model_fixtures::gain(1.0, 123).save(model.getFullPathName().toStdString());

    auto data = std::make_unique<juce::DynamicObject>();
    data->setProperty("path", model.getFullPathName());
    auto message = std::make_unique<juce::DynamicObject>();
    message->setProperty("eventType", "Plugin::model_path");
    message->setProperty("data", juce::var(data.release()));
    // The engine raises and clears the loading flag on the message thread around the load.
    struct LoadingFlagWatcher : juce::ValueTree::Listener
    {
        explicit LoadingFlagWatcher(juce::ValueTree watched) : tree(std::move(watched))
        {
            tree.addListener(this);
        }
        ~LoadingFlagWatcher() override { tree.removeListener(this); }
        void valueTreePropertyChanged(juce::ValueTree& child, const juce::Identifier& property) override
        {
            // Only changes to the value of the is_model_loading child are kept, in the order they
            // happen.
            if (child["id"].toString() == "is_model_loading" && property.toString() == "value")
                values.push_back(child["value"]);
        }
        juce::ValueTree tree;
        std::vector<juce::var> values;
    } loadingFlag{tree()};

    browser.scriptMessageReceived(juce::var(message.release()));

    // Waits up to 30 seconds for the flag to go up and come back false; the first recorded value
    // must be true.
    ASSERT_TRUE(pumpUntil(
        [&] { return loadingFlag.values.size() >= 2 && loadingFlag.values.back() == juce::var(false); },
        30000));
    EXPECT_EQ(loadingFlag.values.front(), juce::var(true));
    EXPECT_EQ(processor.getLatencySamples(), 123);
}

TEST_F(WebUiPluginClient, SetHiddenParameterStoresTextAndMovesTheChildLast)
{
    struct Case
    {
        const char* message;
        const char* id;
        const char* stored;
        std::vector<int> records;
    };
    // A boolean true is stored as the text "1", and a host parameter sent as hidden is also stored
    // as text, moved last and read back as its number.
    const Case cases[] = {
        {R"({"eventType": "Plugin::setHiddenParameter", "data": {"id": "model_id", "value": 3}})",
         "model_id",
         "3",
         {1, 4, 3}},
        {R"({"eventType": "Plugin::setHiddenParameter", "data": {"id": "model_id", "value": "3"}})",
         "model_id",
         "3",
         {4, 3}},
        {R"({"eventType": "Plugin::setHiddenParameter", "data": {"id": "preset_id"}})",
         "preset_id",
         "",
         {1, 4, 3}},
        {R"({"eventType": "Plugin::setHiddenParameter", "data": {"id": "is_model_loading", "value": true}})",
         "is_model_loading",
         "1",
         {1, 4, 3}},
        {R"({"eventType": "Plugin::setHiddenParameter", "data": {"id": "p1", "value": "0.25"}})",
         "p1",
         "0.25",
         {1, 4, 3}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        browser.post(c.message);
        const auto value = child(c.id)["value"];
        EXPECT_TRUE(value.isString());
        EXPECT_EQ(value.toString(), c.stored);
        EXPECT_EQ(tree().indexOf(child(c.id)), tree().getNumChildren() - 1);
        EXPECT_EQ(flushIntoMirror(), c.records);
    }
    // The parameter state reads the text as the host parameter's new value.
    EXPECT_FLOAT_EQ(processor.parameters.getRawParameterValue("p1")->load(), 0.25f);
}

TEST_F(WebUiPluginClient, SetParameterChangesTheHostParameterInPlace)
{
    const auto index = tree().indexOf(child("p2"));
    browser.post(R"({"eventType": "Plugin::setParameter", "data": {"id": "p2", "value": "1"}})");
    EXPECT_EQ(child("p2")["value"].toString(), "1");
    // Unlike the hidden path, the child keeps its index, and the batch carries a single record.
    EXPECT_EQ(tree().indexOf(child("p2")), index);
    EXPECT_FLOAT_EQ(processor.parameters.getRawParameterValue("p2")->load(), 1.0f);
    EXPECT_EQ(flushIntoMirror(), std::vector<int>{1});
}

TEST_F(WebUiPluginClient, AHostParameterValueThatIsNotAFiniteNumberIsIgnored)
{
    // Each of the five texts is sent through both events, ten messages in all, and none of them
    // may change a byte of the tree.
    const auto before = treeBytes(tree());
    for (const auto* event : {"setParameter", "setHiddenParameter"})
        for (const auto* value : {"nan", "NaN", "inf", "-inf", "1e39"})
            browser.post(juce::String(R"({"eventType": "Plugin::)") + event +
                         R"(", "data": {"id": "dry_gain", "value": ")" + value + "\"}}");
    EXPECT_EQ(treeBytes(tree()), before);
    // dry_gain keeps the value of 0.5 that it had before the posts.
    EXPECT_FLOAT_EQ(processor.parameters.getRawParameterValue("dry_gain")->load(), 0.5f);

    // A custom value is the page's own text, whatever it says.
    browser.post(
        R"({"eventType": "Plugin::setHiddenParameter", "data": {"id": "model_id", "value": "nan"}})");
    EXPECT_EQ(child("model_id")["value"].toString(), "nan");
}

TEST_F(WebUiPluginClient, EventsThatNameNothingChangeNothing)
{
    const auto before = treeBytes(tree());
    // An unknown id, data that is not an object, an id that differs only in letter case, and a
    // message with no data.
    for (const auto* message :
         {R"({"eventType": "Plugin::setParameter", "data": {"id": "p9", "value": "1"}})",
          R"({"eventType": "Plugin::setParameter", "data": "p2"})",
          R"({"eventType": "Plugin::setHiddenParameter", "data": {"id": "Model_Id", "value": 1}})",
          R"({"eventType": "Plugin::setHiddenParameter"})"})
        browser.post(message);
    EXPECT_EQ(treeBytes(tree()), before);
    browser.log->clear();
    // After 100 ms with no scripts logged, none of these messages has queued a batch.
    pumpFor(100);
    EXPECT_TRUE(browser.log->isEmpty());
}
} // namespace
