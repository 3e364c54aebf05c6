// The standalone shell with a fresh settings folder, the real web view and the page served by the
// processor's own server, driven through the web view (scripts in, page messages out).

#include "ExampleModels.h"
#include "StandaloneSession.h"

#include <gtest/gtest.h>

namespace
{
using namespace e2e;

// Records every "is_model_loading" the page receives, then lets the page handle it as usual.
const juce::String recordLoadingFlags =
    "window.loadingSeen = []; (function () { const receive = window.receiveMessageFromJuce;"
    " window.receiveMessageFromJuce = function (m) { if (m && m.eventType === 'is_model_loading')"
    " window.loadingSeen.push(m.data); receive(m); }; })()";

/** True once the page's copy of the tree equals the processor's; explains the last difference. */
testing::AssertionResult pageMatchesPlugin(StandaloneSession& app)
{
    juce::String difference = "the page never answered";
    const bool matched = pumpUntil(
        [&] { return pageCopyMatches(app.query("window.varelonPage.tree"), app.tree(), difference); }, 20000);
    return matched ? testing::AssertionSuccess() : testing::AssertionFailure() << difference;
}

void moveSlider(StandaloneSession& app, const juce::String& id, double value)
{
    app.runScript("(function () { const s = document.getElementById('slider-" + id + "'); s.value = '" +
                  juce::String(value) + "'; s.dispatchEvent(new Event('input')); })()");
}

bool hostParameterReaches(StandaloneSession& app, const juce::String& id, float value)
{
    return pumpUntil(
        [&] { return std::abs(app.processor().parameters.getRawParameterValue(id)->load() - value) < 1e-4f; },
        20000);
}

/** True once the page has seen the flag go true and come back false (one or two loads). */
bool pageSawOneLoadCycleMore(StandaloneSession& app, int before)
{
    return pumpUntil(
        [&]
        {
            const auto seen = app.query("window.loadingSeen");
            auto* flags = seen.getArray();
            if (flags == nullptr || flags->size() < before + 2 || flags->size() % 2 != 0)
                return false;
            for (int i = before; i < flags->size(); ++i)
                if (static_cast<bool>((*flags)[i]) != (i % 2 == 0))
                    return false;
            return true;
        });
}

TEST(WebUiEndToEnd, ThePageMirrorsTheTreeSetsParametersLoadsAModelAndSurvivesARestore)
{
    DisplayTurn turn;
    FreshHome home;
    ASSERT_TRUE(home.modelsFolder().createDirectory());
    writeExampleModelsInto(home.modelsFolder().getFullPathName().toStdString());

    StandaloneSession app;

    // The page loads from the processor's server and asks for the state.
    ASSERT_TRUE(pumpUntil([&] { return app.pageEvents["Plugin::init"] > 0; })) << "the page never sent init";
    ASSERT_TRUE(pageMatchesPlugin(app));

    moveSlider(app, "p1", 0.8);
    EXPECT_TRUE(hostParameterReaches(app, "p1", 0.8f));
    moveSlider(app, "input_gain", -12.5);
    EXPECT_TRUE(hostParameterReaches(app, "input_gain", -12.5f));
    EXPECT_TRUE(pageMatchesPlugin(app));

    // Choose an example model as a user would: list the folder, pick it, press Load.
    app.runScript("document.getElementById('model-refresh').click()");
    ASSERT_TRUE(pumpUntil(
        [&]
        {
            return app.query("Array.from(document.getElementById('model-list').options).map(o => o.value)")
                       .indexOf("delay.pt") >= 0;
        }))
        << "the page did not list the models folder";
    app.runScript(recordLoadingFlags);
    app.runScript("document.getElementById('model-list').value = 'delay.pt'; "
                  "document.getElementById('model-load').click()");

    ASSERT_TRUE(pageSawOneLoadCycleMore(app, 0))
        << juce::JSON::toString(app.query("window.loadingSeen"), true);
    const auto modelFile = home.modelsFolder().getChildFile("delay.pt");
    EXPECT_EQ(app.tree().getChildWithProperty("id", "model_path")["value"].toString(),
              modelFile.getFullPathName());
    // The example delay reports 4800 samples of latency once it is loaded.
    EXPECT_TRUE(pumpUntil([&] { return app.processor().getLatencySamples() == 4800; }, 20000));
    EXPECT_EQ(app.query("document.getElementById('current-model').textContent").toString(), "delay.pt");
    EXPECT_TRUE(pageMatchesPlugin(app));

    // The web view paints on its own schedule; give it a moment before the picture.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(2000);
    EXPECT_TRUE(saveScreenshot(juce::File(VARELON_E2E_OUTPUT_DIR).getChildFile("standalone-window.png")));

    // A restored state replaces the tree and reloads its model; the page keeps working on the new tree.
    const auto seenBefore = app.query("window.loadingSeen").size();
    app.holder().savePluginState();
    app.holder().reloadPluginState();
    app.captureTestReplies();
    EXPECT_TRUE(pageMatchesPlugin(app));
    EXPECT_TRUE(pageSawOneLoadCycleMore(app, seenBefore));
    moveSlider(app, "p2", 0.25);
    EXPECT_TRUE(hostParameterReaches(app, "p2", 0.25f));
    EXPECT_TRUE(pageMatchesPlugin(app));
}
} // namespace

namespace
{
using namespace e2e;

juce::var listedModels(StandaloneSession& app)
{
    return app.query("Array.from(document.getElementById('model-list').options).map(o => o.value)");
}

juce::String selectedModel(StandaloneSession& app)
{
    return app.query("document.getElementById('model-list').value").toString();
}

TEST(WebUiEndToEnd, TheModelListPreselectsTheLoadedModelAlsoAfterARestart)
{
    DisplayTurn turn;
    FreshHome home;
    ASSERT_TRUE(home.modelsFolder().createDirectory());
    writeExampleModelsInto(home.modelsFolder().getFullPathName().toStdString());

    juce::String chosen;
    {
        StandaloneSession app;
        ASSERT_TRUE(pumpUntil([&] { return listedModels(app).size() == 3; }))
            << "the page did not list the models";

        // The last entry, so that a list showing its first entry by default cannot pass.
        chosen = listedModels(app)[2].toString();
        ASSERT_NE(selectedModel(app), chosen);
        app.runScript("document.getElementById('model-list').value = '" + chosen +
                      "'; document.getElementById('model-load').click()");
        ASSERT_TRUE(pumpUntil(
            [&] {
                return app.tree().getChildWithProperty("id", "model_path")["value"].toString().endsWith(
                    "/" + chosen);
            }));

        // Listing the folder again keeps the loaded model selected.
        app.runScript("document.getElementById('model-refresh').click()");
        EXPECT_TRUE(pumpUntil([&] { return selectedModel(app) == chosen; }, 20000));
        app.holder().savePluginState();
    }

    StandaloneSession restarted;
    ASSERT_TRUE(pumpUntil([&] { return restarted.pageEvents["Plugin::init"] > 0; })) << "the page never sent init";
    EXPECT_TRUE(pumpUntil([&] { return selectedModel(restarted) == chosen; }, 20000))
        << selectedModel(restarted);
}
} // namespace
