// The standalone shell's window with the editor and the real web view: the page's native window
// follows the editor wherever the shell puts it, and leaves the editor's corner resizer reachable.

#include "NativeWindowGeometry.h"
#include "StandaloneSession.h"

#include <gtest/gtest.h>

namespace
{
using namespace e2e;

/** The web view's area in the top-level window, as JUCE lays it out. */
juce::Rectangle<int> webViewInTopLevel(juce::Component& webView)
{
    return webView.getTopLevelComponent()->getLocalArea(&webView, webView.getLocalBounds());
}

testing::AssertionResult nativeWindowFillsTheWebView(juce::Component& webView)
{
    juce::Rectangle<int> native;
    if (pumpUntil([&] { return (native = embeddedWindowInTopLevel(webView)) == webViewInTopLevel(webView); },
                  20000))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the native window lies at " << native.toString()
                                       << ", the web view at " << webViewInTopLevel(webView).toString();
}

/** True once the screen shows the page's first panel where the page places it in the editor, and
    the page's black background along the bottom edge: the page is drawn, in the right place, and
    all of it.
*/
bool screenShowsThePageInPlace(juce::Component& webView)
{
    const auto area = webView.getScreenBounds();
    return screenShows(area.getPosition() + juce::Point<int>(300, 110), "15171C") &&
           screenShows(area.getBottomLeft() + juce::Point<int>(10, -5), "000000") &&
           screenShows(area.getBottomLeft() + juce::Point<int>(area.getWidth() / 2, -25), "000000");
}

/** Real X input through XTest, from the small program the web-view tests use. */
void dragWithTheMouse(juce::Point<int> from, juce::Point<int> to)
{
    juce::ChildProcess input;
    ASSERT_TRUE(input.start(juce::StringArray{VARELON_XTEST_INPUT, "drag", juce::String(from.x),
                                              juce::String(from.y), juce::String(to.x), juce::String(to.y)}));
    ASSERT_TRUE(input.waitForProcessToFinish(10000));
}

TEST(WebUiStandaloneWindow, TheWebViewFollowsTheEditorAsTheBannerComesAndGoesAndTheCornerResizes)
{
    DisplayTurn turn;
    FreshHome home;
    StandaloneSession app;
    auto& webView = app.browser();
    auto& editor = *webView.getParentComponent();
    auto& muted = app.holder().getMuteInputValue();

    // A new user starts muted: the shell shows its banner above the editor.
    ASSERT_TRUE(pumpUntil([&] { return app.pageEvents["Plugin::init"] > 0; })) << "the page never sent init";
    ASSERT_TRUE(static_cast<bool>(muted.getValue()));
    ASSERT_GT(webViewInTopLevel(webView).getY(), 0);
    ASSERT_TRUE(nativeWindowFillsTheWebView(webView));
    EXPECT_TRUE(screenShowsThePageInPlace(webView));
    EXPECT_TRUE(
        saveScreenshot(juce::File(VARELON_E2E_OUTPUT_DIR).getChildFile("standalone-with-banner.png")));

    // Unmuting removes the banner and moves the editor up, without resizing it; muting brings both back.
    for (const auto mute : {false, true, false})
    {
        SCOPED_TRACE(mute ? "muted" : "unmuted");
        const auto before = webViewInTopLevel(webView);
        muted = mute;
        ASSERT_TRUE(pumpUntil([&] { return webViewInTopLevel(webView).getY() != before.getY(); }));
        EXPECT_EQ(webViewInTopLevel(webView).getWidth(), before.getWidth());
        EXPECT_TRUE(nativeWindowFillsTheWebView(webView));
        EXPECT_TRUE(screenShowsThePageInPlace(webView));
    }
    EXPECT_TRUE(
        saveScreenshot(juce::File(VARELON_E2E_OUTPUT_DIR).getChildFile("standalone-without-banner.png")));

    // A drag on the editor's corner resizer resizes the editor, not the page.
    const auto sizeBefore = editor.getBounds();
    const auto corner = editor.getScreenBounds().getBottomRight() - juce::Point<int>(4, 4);
    app.shellWindow().toFront(true);
    dragWithTheMouse(corner, corner + juce::Point<int>(92, 100));
    ASSERT_TRUE(pumpUntil([&] { return editor.getWidth() > sizeBefore.getWidth(); }, 20000))
        << "the drag never reached the corner resizer";
    EXPECT_GT(editor.getHeight(), sizeBefore.getHeight());
    EXPECT_TRUE(nativeWindowFillsTheWebView(webView));
}

TEST(WebUiStandaloneWindow, ThePageIsDrawnAgainWhereTheSettingsDialogWas)
{
    DisplayTurn turn;
    FreshHome home;
    StandaloneSession app;
    auto& webView = app.browser();
    ASSERT_TRUE(pumpUntil([&] { return app.pageEvents["Plugin::init"] > 0; })) << "the page never sent init";
    ASSERT_TRUE(screenShowsThePageInPlace(webView));
    const auto before = screenshotNow();
    const auto area = webView.getScreenBounds();

    // The banner's Settings... button opens the shell's dialog over the page; the user closes it.
    app.holder().showAudioSettingsDialog();
    auto& modals = *juce::ModalComponentManager::getInstance();
    ASSERT_TRUE(pumpUntil([&] { return modals.getNumModalComponents() > 0; }));
    auto* dialog = modals.getModalComponent(0);
    ASSERT_TRUE(screenshotUntil(
        [&](const juce::Image& image)
        {
            const auto centre = dialog->getScreenBounds().getCentre();
            return image.getPixelAt(centre.x, centre.y) != before.getPixelAt(centre.x, centre.y);
        }))
        << "the dialog never showed";
    modals.cancelAllModalComponents();
    ASSERT_TRUE(pumpUntil([&] { return modals.getNumModalComponents() == 0; }));

    EXPECT_TRUE(screenShowsAgain(before, area));
}
} // namespace
