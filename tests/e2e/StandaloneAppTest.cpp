// The standalone application itself, started as a user would, with a fresh settings folder.

#include "SpawnedProcess.h"
#include "StandaloneSession.h"

#include <gtest/gtest.h>

namespace
{
using namespace e2e;

TEST(WebUiStandaloneApp, StartsWithAFreshSettingsFolderAndShowsThePageFromItsServer)
{
    DisplayTurn turn;
    FreshHome home;
    const auto output = home.folder.getChildFile("app-output.txt");
    SpawnedProcess app({VARELON_STANDALONE_PATH}, output.getFullPathName().toStdString());

    // The server's access log shows the page, and its script listing the models folder: the page
    // runs in the app's web view.
    const auto served = [&](const char* request) { return output.loadFileAsString().contains(request); };
    ASSERT_TRUE(pumpUntil([&] { return served("\"GET /api/fs/models?ext=.pt "); }, 60000))
        << output.loadFileAsString();
    EXPECT_TRUE(served("\"GET /?id="));
    EXPECT_TRUE(served("\"GET /app.js "));
    EXPECT_TRUE(home.modelsFolder().isDirectory());
    EXPECT_TRUE(app.running());

    // The web view paints on its own schedule; give it a moment before the picture.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(2000);
    EXPECT_TRUE(
        saveScreenshot(juce::File(VARELON_E2E_OUTPUT_DIR).getChildFile("standalone-app.png")));
}
} // namespace
