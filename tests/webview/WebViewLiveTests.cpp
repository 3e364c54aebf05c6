// A real web view under Xvfb (xvfb-run -a): the helper process, WebKitGTK and a page served from
// loopback.

#include "LoopbackPageServer.h"
#include "WebViewComponent.h"
#include "WebViewTestSupport.h"

#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>

using namespace webview_test;

namespace
{
// Depth-first search that checks each child before that child's own children. Returns the first
// match, or null.
template <typename ComponentType> ComponentType* findChildOfType(juce::Component& parent)
{
    for (auto* child : parent.getChildren())
    {
        if (auto* found = dynamic_cast<ComponentType*>(child))
            return found;

        if (auto* found = findChildOfType<ComponentType>(*child))
            return found;
    }

    return nullptr;
}

/** Records every notification; lets a test decide what pageLoadHadNetworkError answers. */
struct RecordingWebView : WebViewComponent
{
    // Allows every navigation and records it, so tests can check which addresses the view asked
    // about.
    bool pageAboutToLoad(const juce::String& url) override
    {
        navigations.add(url);
        return true;
    }
    void pageFinishedLoading(const juce::String& url) override { finished.add(url); }
    // The return value decides whether the error page is shown. Tests set showErrorPage to false
    // to keep the failed page instead.
    bool pageLoadHadNetworkError(const juce::String& info) override
    {
        errors.add(info);
        return showErrorPage;
    }
    void newWindowAttemptingToLoad(const juce::String& url) override { newWindows.add(url); }
    void scriptMessageReceived(juce::var message) override { messages.push_back(message); }

    // Counts the recorded messages that have the given property. Tests wait on marker properties
    // such as loaded.
    int countMessagesWith(const juce::Identifier& member) const
    {
        return (int)std::count_if(messages.begin(), messages.end(),
                                  [&](const juce::var& m) { return m.hasProperty(member); });
    }

    bool showErrorPage = true;
    juce::StringArray navigations, finished, errors, newWindows;
    std::vector<juce::var> messages;
};

// Every page defines post() first and tells the test when its body has run.
juce::String page(const juce::String& body)
{
    // The closing script posts {loaded: '1'} after the body, so a test knows the body's scripts
    // have run.
    return "<!doctype html><html><head><script>"
           "function post(v) { window.webkit.messageHandlers.juce.postMessage(v); }</script></head><body>" +
           body + "<script>post({loaded: '1'});</script></body></html>";
}

struct WebViewLive : ::testing::Test
{
    // Fixed pages, each exercising one behaviour: posted value types, a _blank link, typing, a
    // file input, rendering, a drop-down, and posts that are cyclic, deeply nested or huge.
    LoopbackPageServer server{{
        {"/plain.html", page("<p>plain</p>")},
        {"/post.html",
         page("<script>"
              "post('text'); post(5); post(true); post([1, 2]); post(null);"
              "post({one: 1, yes: true, no: false, half: 0.5, sum: 0.1 + 0.2, big: 1e21, nothing: null,"
              "      list: [2, 'x', {deep: false}], empty: {}, text: 'x', when: new Date(0)});"
              "post({last: '1'});"
              "</script>")},
        {"/blank-target.html", page("<a id='l' target='_blank' href='/plain.html'>new</a>"
                                    "<script>setTimeout(function() { document.getElementById('l').click(); "
                                    "post({clicked: '1'}); }, 50);</script>")},
        {"/input.html",
         page("<input id='field' style='width:300px'>"
              "<script>document.getElementById('field').addEventListener('input', function(e) {"
              "  post({value: e.target.value}); });</script>")},
        {"/file.html",
         page("<input type='file' id='file' style='width:300px;height:40px'>"
              "<script>const file = document.getElementById('file');"
              "file.addEventListener('change', function() { post({chosen: file.files[0].name}); });"
              "file.addEventListener('cancel', function() { post({cancelled: '1'}); });</script>")},
        {"/colour.html",
         page("<style>body{margin:0;height:100vh;background:#3366cc}</style>"
              "<h1 style='margin:0;padding:24px;color:white;font-family:sans-serif'>Varelon web view</h1>"
              // The second animation frame starts once the first one has been drawn.
              "<script>requestAnimationFrame(function() { requestAnimationFrame(function() {"
              "  post({painted: '1'}); }); });</script>")},
        {"/select.html",
         page("<style>body{margin:0;background:white}select{margin:10px;width:300px}</style>"
              "<select><option>first</option><option>second</option><option>third</option></select>")},
        {"/odd-posts.html",
         page("<script>"
              "const cyclic = {name: 'cyclic'}; cyclic.self = cyclic; post(cyclic);"
              "let deep = {}; for (let i = 0; i < 100; ++i) deep = {deep: deep}; post(deep);"
              "post({huge: 'x'.repeat(70 * 1024 * 1024)});"
              "post({after: '1'});"
              "</script>")},
    }};

    RecordingWebView view;
    std::unique_ptr<TestWindow> window;

    // Showing the window is what starts a helper. Before it, goToURL only stores the address.
    void show() { window = std::make_unique<TestWindow>(view); }

    // Markers are counted before navigating, so an earlier page's marker cannot satisfy the wait.
    // On first use the window is shown after goToURL, and the stored address is loaded once the
    // view is on screen.
    void loadAndWait(const juce::String& path)
    {
        const auto loadedBefore = view.countMessagesWith("loaded");
        view.goToURL(server.urlFor(path));

        if (window == nullptr)
            show();

        ASSERT_TRUE(pumpUntil([&] { return view.countMessagesWith("loaded") > loadedBefore; }));
    }

    // Returns the pid of the single helper, or -1 when there is none or more than one, so a
    // comparison fails on ambiguity.
    int helperProcess()
    {
        const auto helpers = helperProcesses();
        return helpers.size() == 1 ? helpers.front() : -1;
    }

    // Real X input through XTest, from a small program beside the tests.
    const juce::File xtestInput = juce::File::getSpecialLocation(juce::File::currentExecutableFile)
                                      .getSiblingFile("varelon_webview_xtest_input");

    // Brings the window to the front so the X input lands on it, and runs the input program with
    // the given arguments for up to ten seconds. It then pumps for 300 ms so the resulting events
    // reach the page.
    void sendInput(juce::StringArray arguments)
    {
        window->toFront(true);
        arguments.insert(0, xtestInput.getFullPathName());
        juce::ChildProcess process;
        ASSERT_TRUE(process.start(arguments));
        process.waitForProcessToFinish(10000);
        pumpFor(300);
    }

    // The window is closed before the fixture's members are destroyed.
    void TearDown() override { window = nullptr; }
};
} // namespace

// post.html posts five non-objects, one object and a final marker. Counting the loaded marker that
// makes three messages, so only the object got through. Its numbers and booleans arrive as text,
// in the form the converter produces.
TEST_F(WebViewLive, PostedObjectsArriveConvertedAndNothingElseDoes)
{
    loadAndWait("/post.html");
    ASSERT_TRUE(pumpUntil([&] { return view.countMessagesWith("last") == 1; }));

    // Only the objects arrive, in order: the string, number, boolean, array and null do not.
    ASSERT_EQ(view.messages.size(), 3u);
    const auto& m = view.messages[0];
    EXPECT_TRUE(view.messages[1].hasProperty("last"));

    EXPECT_TRUE(m["one"].isString());
    EXPECT_EQ(m["one"].toString(), "1");
    EXPECT_EQ(m["yes"].toString(), "1");
    EXPECT_EQ(m["no"].toString(), "0");
    EXPECT_EQ(m["half"].toString(), "0.5");
    EXPECT_EQ(m["sum"].toString(), "0.30000000000000004");
    EXPECT_EQ(m["big"].toString(), "1e+21");
    EXPECT_TRUE(m["nothing"].isVoid());
    EXPECT_TRUE(m["when"].isVoid());
    EXPECT_EQ(m["text"].toString(), "x");

    ASSERT_TRUE(m["list"].isArray());
    ASSERT_EQ(m["list"].size(), 3);
    EXPECT_EQ(m["list"][0].toString(), "2");
    EXPECT_EQ(m["list"][1].toString(), "x");
    EXPECT_EQ(m["list"][2]["deep"].toString(), "0");

    ASSERT_NE(m["empty"].getDynamicObject(), nullptr);
    EXPECT_TRUE(m["empty"].getDynamicObject()->getProperties().isEmpty());
}

// Going to the current page again while shown reloads it, giving a second loaded marker. A
// javascript: URL, even with leading spaces and mixed case, runs in the current page. Hiding and
// showing the view reloads the page address but must not run the script again.
TEST_F(WebViewLive, JavascriptUrlRunsInThePageAndIsNeverReplayed)
{
    loadAndWait("/plain.html");

    // Stored while showing: the page address is loaded again on the next visibility change.
    view.goToURL(server.urlFor("/plain.html"));
    ASSERT_TRUE(pumpUntil([&] { return view.countMessagesWith("loaded") == 2; }));

    view.goToURL("  JavaScript:post({ran: location.pathname})");
    ASSERT_TRUE(pumpUntil([&] { return view.countMessagesWith("ran") == 1; }));
    EXPECT_EQ(view.messages.back()["ran"].toString(), "/plain.html");

    view.setVisible(false);
    view.setVisible(true);
    ASSERT_TRUE(pumpUntil([&] { return view.countMessagesWith("loaded") == 3; }));
    pumpFor(500);
    EXPECT_EQ(view.countMessagesWith("ran"), 1);
}

// A listener bound to a free port is closed when the lambda returns, leaving a port that refuses
// connections. With showErrorPage true, the view loads a data: URL whose decoded text is the info
// passed to pageLoadHadNetworkError.
TEST_F(WebViewLive, EveryNavigationIsAskedAndARefusedConnectionShowsTheErrorPage)
{
    loadAndWait("/plain.html");
    EXPECT_TRUE(view.navigations.contains(server.urlFor("/plain.html")));

    const auto refusedURL = []
    {
        juce::StreamingSocket closed;
        closed.createListener(0, "127.0.0.1");
        return "http://127.0.0.1:" + juce::String(closed.getBoundPort()) + "/";
    }();

    view.goToURL(refusedURL);
    ASSERT_TRUE(pumpUntil(
        [&] { return view.finished.size() > 0 && view.finished.strings.getLast().startsWith("data:"); }));

    ASSERT_EQ(view.errors.size(), 1);
    EXPECT_EQ(juce::URL::removeEscapeChars(view.finished.strings.getLast()),
              "data:text/plain;charset=UTF-8," + view.errors[0]);
}

// The loaded marker comes before the finished report, so the test also waits for the report before
// counting finished loads. After the refused connection is reported, neither a finished load nor a
// data: navigation may follow.
TEST_F(WebViewLive, AFailedPageStaysWhenTheOwnerSaysSo)
{
    view.showErrorPage = false;
    loadAndWait("/plain.html");
    // The page says "loaded" from its script, before the engine reports the load finished.
    ASSERT_TRUE(pumpUntil(
        [&] { return view.finished.size() > 0 && view.finished.strings.getLast().endsWith("/plain.html"); }));
    const auto finishedBefore = view.finished.size();

    // Binding and then closing a listener gives a port that nothing is listening on.
    juce::StreamingSocket closed;
    closed.createListener(0, "127.0.0.1");
    const auto port = closed.getBoundPort();
    closed.close();

    view.goToURL("http://127.0.0.1:" + juce::String(port) + "/");
    ASSERT_TRUE(pumpUntil([&] { return view.errors.size() == 1; }));
    pumpFor(1000);

    EXPECT_EQ(view.finished.size(), finishedBefore) /* neither the error page nor a "finished" failure */
        << view.finished.joinIntoString(" ");
    EXPECT_FALSE(view.navigations.strings.getLast().startsWith("data:"));
}

// The click in blank-target.html is reported to newWindowAttemptingToLoad with the link's absolute
// address, and no second page loads in this view.
TEST_F(WebViewLive, ANewWindowOpensNothingAndIsReported)
{
    loadAndWait("/blank-target.html");
    ASSERT_TRUE(pumpUntil([&] { return view.newWindows.size() == 1; }));

    EXPECT_EQ(view.newWindows[0], server.urlFor("/plain.html"));
    pumpFor(500);
    EXPECT_EQ(view.countMessagesWith("loaded"), 1); // the page stayed; no second page loaded
}

// Each killed helper is noticed and reaped, and a new helper loads the same page by itself. After
// three restarts, a fourth kill leaves no helper for at least a second.
TEST_F(WebViewLive, AHelperThatEndsIsReplacedAndLoadsThePageAgainAFewTimesAMinute)
{
    loadAndWait("/plain.html");

    // A killed child stays a zombie until reaped. Its state letter follows the ") " that closes
    // the command name in /proc/<pid>/stat.
    const auto isZombie = [](int pid)
    {
        return juce::File("/proc/" + juce::String(pid) + "/stat")
            .loadFileAsString()
            .fromFirstOccurrenceOf(") ", false, false)
            .startsWith("Z");
    };

    for (int restart = 1; restart <= 3; ++restart)
    {
        SCOPED_TRACE("restart " + juce::String(restart));
        const auto helper = helperProcess();
        ASSERT_GT(helper, 0);
        const auto loadedBefore = view.countMessagesWith("loaded");

        ::kill(helper, SIGKILL);
        // Waits until the helper is dead, either as an unreaped zombie or already gone.
        ASSERT_TRUE(pumpUntil([&] { return isZombie(helper) || !processExists(helper); }, 10000));

        // Writing to the dead helper before its end is noticed must not raise SIGPIPE.
        view.goToURL("javascript:post({})");

        // A new helper shows the same page again, by itself.
        ASSERT_TRUE(pumpUntil([&] { return view.countMessagesWith("loaded") > loadedBefore; }));
        EXPECT_FALSE(processExists(helper)) << "the old helper was reaped";
        EXPECT_NE(helperProcess(), helper);
        EXPECT_TRUE(view.finished.strings.getLast().endsWith("/plain.html"));
    }

    // A fourth end within the minute waits for the minute to pass: a page that ends its helper
    // every time does not spin.
    const auto helper = helperProcess();
    ::kill(helper, SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return !processExists(helper); }, 10000));
    pumpFor(1000);
    EXPECT_TRUE(helperProcesses().empty());
}

// The cyclic, 100-deep and 70 MiB posts are refused inside the same helper. That helper then still
// delivers the page's later post and runs a javascript: URL.
TEST_F(WebViewLive, ACyclicDeepOrHugePostIsRefusedAndThePageGoesOn)
{
    loadAndWait("/plain.html");
    const auto helper = helperProcess();

    view.goToURL(server.urlFor("/odd-posts.html"));
    ASSERT_TRUE(pumpUntil([&] { return view.countMessagesWith("after") == 1; }));

    EXPECT_EQ(helperProcess(), helper) << "the same helper goes on";
    EXPECT_EQ(
        view.countMessagesWith("name") + view.countMessagesWith("deep") + view.countMessagesWith("huge"), 0);

    view.goToURL("javascript:post({still: location.pathname})");
    ASSERT_TRUE(pumpUntil([&] { return view.countMessagesWith("still") == 1; }));
    EXPECT_EQ(view.messages.back()["still"].toString(), "/odd-posts.html");
}

// A 70 MiB javascript: URL is dropped without replacing the helper, and the small script sent
// after it still runs.
TEST_F(WebViewLive, AScriptTooLargeForTheHelperIsDroppedAndTheHelperStays)
{
    loadAndWait("/plain.html");
    const auto helper = helperProcess();

    view.goToURL("javascript:post({big: '" + juce::String::repeatedString("x", 70 * 1024 * 1024) + "'})");
    view.goToURL("javascript:post({small: '1'})");
    ASSERT_TRUE(pumpUntil([&] { return view.countMessagesWith("small") == 1; }));

    EXPECT_EQ(helperProcess(), helper);
    EXPECT_EQ(view.countMessagesWith("big"), 0);
}

// Waits for the second animation frame, then checks a point 10 pixels inside the bottom-right
// corner, below the heading, for the page background.
TEST_F(WebViewLive, ScreenshotShowsThePageRendered)
{
    loadAndWait("/colour.html");
    ASSERT_TRUE(pumpUntil([&] { return view.countMessagesWith("painted") == 1; }));

    // Below the heading the page is its background colour, up to the component's edge.
    const auto inside = view.getScreenBounds().getBottomRight() - juce::Point<int>(10, 10);
    EXPECT_TRUE(screenShows(inside, "3366CC"));
}

// Clicks the select and looks for a dark pixel where the open list's second row would be. The
// white page at that spot would fail, so a dark pixel shows a dark-themed list.
TEST_F(WebViewLive, ADropDownOpensInTheDarkThemeOfOurPage)
{
    loadAndWait("/select.html");
    sendInput({"click", juce::String(view.getScreenX() + 60), juce::String(view.getScreenY() + 20)});

    // Below the select the white page, or the open list over it: its second row, right of the text.
    const auto secondRow = view.getScreenPosition() + juce::Point<int>(250, 72);
    EXPECT_TRUE(screenshotUntil([&](const juce::Image& image)
                                { return image.getPixelAt(secondRow.x, secondRow.y).getBrightness() < 0.3f; },
                                10000));
}

// Types through real X input, then Ctrl+A and Ctrl+X empty the field, and two Ctrl+V paste the cut
// text twice. Each step is checked through the value posted by the input event.
TEST_F(WebViewLive, TypingAndTheEditingShortcutsReachThePage)
{
    loadAndWait("/input.html");
    sendInput({"click", juce::String(view.getScreenX() + 60), juce::String(view.getScreenY() + 20)});
    sendInput({"type", "abc"});
    ASSERT_TRUE(
        pumpUntil([&] { return !view.messages.empty() && view.messages.back()["value"] == "abc"; }, 10000));

    sendInput({"ctrl", "a"});
    sendInput({"ctrl", "x"});
    ASSERT_TRUE(pumpUntil([&] { return view.messages.back()["value"] == ""; }, 10000));
    sendInput({"ctrl", "v"});
    sendInput({"ctrl", "v"});
    EXPECT_TRUE(pumpUntil([&] { return view.messages.back()["value"] == "abcabc"; }, 10000));
}

// Cancelling the first chooser must fire the input's cancel event. The second chooser is pointed
// at a temporary file and accepted, and the page must then see that file chosen exactly once, with
// the cancel still counted once.
TEST_F(WebViewLive, AFileInputIsAnsweredOnceThroughTheFileChooser)
{
    // Without zenity or kdialog the chooser is JUCE's own modal dialog, which the test can drive.
    auto& modals = *juce::ModalComponentManager::getInstance();
    // Clicking the file input opens a modal dialog. Success is judged by the modal manager's
    // count, waited on for up to ten seconds.
    const auto openChooser = [&]
    {
        sendInput({"click", juce::String(view.getScreenX() + 60), juce::String(view.getScreenY() + 20)});
        return pumpUntil([&] { return modals.getNumModalComponents() > 0; }, 10000);
    };

    loadAndWait("/file.html");
    ASSERT_TRUE(openChooser());
    EXPECT_EQ(modals.getModalComponent(0)->getName(), "Select the file you want to upload...");

    modals.cancelAllModalComponents();
    ASSERT_TRUE(pumpUntil([&] { return view.countMessagesWith("cancelled") > 0; }, 10000));

    const juce::TemporaryFile upload(".txt");
    ASSERT_TRUE(upload.getFile().replaceWithText("preset"));
    ASSERT_TRUE(openChooser());

    auto* dialog = modals.getModalComponent(0);
    // The file browser sits inside the dialog's component tree, so it is found by the recursive
    // search. It is pointed at the temporary file before the dialog exits with result 1.
    auto* browser = findChildOfType<juce::FileBrowserComponent>(*dialog);
    ASSERT_NE(browser, nullptr);
    browser->setRoot(upload.getFile().getParentDirectory());
    browser->setFileName(upload.getFile().getFileName());
    dialog->exitModalState(1);

    ASSERT_TRUE(pumpUntil([&] { return view.countMessagesWith("chosen") > 0; }, 10000));
    // A further half second lets any duplicate change or cancel event arrive before the counts are
    // checked.
    pumpFor(500);

    EXPECT_EQ(view.countMessagesWith("cancelled"), 1);
    ASSERT_EQ(view.countMessagesWith("chosen"), 1);
    EXPECT_EQ(view.messages.back()["chosen"].toString(), upload.getFile().getFileName());
}
