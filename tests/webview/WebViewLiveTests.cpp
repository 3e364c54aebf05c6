// A real web view under Xvfb (xvfb-run -a): the helper process, WebKitGTK and a page served from
// loopback.

#include "LoopbackPageServer.h"
#include "WebViewComponent.h"
#include "WebViewTestSupport.h"

#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>

#include <iostream>
#include <sys/resource.h>

using namespace webview_test;

namespace
{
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
    bool pageAboutToLoad(const juce::String& url) override
    {
        navigations.add(url);
        return true;
    }
    void pageFinishedLoading(const juce::String& url) override { finished.add(url); }
    bool pageLoadHadNetworkError(const juce::String& info) override
    {
        errors.add(info);
        return showErrorPage;
    }
    void newWindowAttemptingToLoad(const juce::String& url) override { newWindows.add(url); }
    void scriptMessageReceived(juce::var message) override { messages.push_back(message); }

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
    return "<!doctype html><html><head><script>"
           "function post(v) { window.webkit.messageHandlers.juce.postMessage(v); }</script></head><body>" +
           body + "<script>post({loaded: '1'});</script></body></html>";
}

struct WebViewLive : ::testing::Test
{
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
         "<!doctype html><html><body style='margin:0;height:100vh;background:#3366cc'>"
         "<h1 style='margin:0;padding:24px;color:white;font-family:sans-serif'>Varelon web view</h1>"
         "</body></html>"},
    }};

    RecordingWebView view;
    std::unique_ptr<TestWindow> window;

    void show() { window = std::make_unique<TestWindow>(view); }

    void loadAndWait(const juce::String& path)
    {
        const auto loadedBefore = view.countMessagesWith("loaded");
        view.goToURL(server.urlFor(path));

        if (window == nullptr)
            show();

        ASSERT_TRUE(pumpUntil([&] { return view.countMessagesWith("loaded") > loadedBefore; }));
    }

    int helperProcess()
    {
        const auto children = childProcesses();
        return children.size() == 1 ? children.front() : -1;
    }

    // Real X input through XTest, from a small program beside the tests.
    const juce::File xtestInput = juce::File::getSpecialLocation(juce::File::currentExecutableFile)
                                      .getSiblingFile("varelon_webview_xtest_input");

    void sendInput(juce::StringArray arguments)
    {
        window->toFront(true);
        arguments.insert(0, xtestInput.getFullPathName());
        juce::ChildProcess process;
        ASSERT_TRUE(process.start(arguments));
        process.waitForProcessToFinish(10000);
        pumpFor(300);
    }

    void TearDown() override { window = nullptr; }
};
} // namespace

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

TEST_F(WebViewLive, AFailedPageStaysWhenTheOwnerSaysSo)
{
    view.showErrorPage = false;
    loadAndWait("/plain.html");
    // The page says "loaded" from its script, before the engine reports the load finished.
    ASSERT_TRUE(pumpUntil([&] { return view.finished.size() > 0 && view.finished.strings.getLast().endsWith("/plain.html"); }));
    const auto finishedBefore = view.finished.size();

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

TEST_F(WebViewLive, ANewWindowOpensNothingAndIsReported)
{
    loadAndWait("/blank-target.html");
    ASSERT_TRUE(pumpUntil([&] { return view.newWindows.size() == 1; }));

    EXPECT_EQ(view.newWindows[0], server.urlFor("/plain.html"));
    pumpFor(500);
    EXPECT_EQ(view.countMessagesWith("loaded"), 1); // the page stayed; no second page loaded
}

TEST_F(WebViewLive, AHelperThatDiesIsNoticedAndTheApplicationGoesOn)
{
    loadAndWait("/plain.html");
    const auto helper = helperProcess();
    ASSERT_GT(helper, 0);

    ::kill(helper, SIGKILL);
    const auto isZombie = [&]
    {
        return juce::File("/proc/" + juce::String(helper) + "/stat")
            .loadFileAsString()
            .fromFirstOccurrenceOf(") ", false, false)
            .startsWith("Z");
    };
    ASSERT_TRUE(pumpUntil(isZombie, 10000) || !processExists(helper));

    // Writing to the dead helper before its end is noticed must not raise SIGPIPE.
    view.goToURL("javascript:post({})");
    view.goToURL(server.urlFor("/plain.html"));

    ASSERT_TRUE(pumpUntil([&] { return !processExists(helper); }, 10000)); // noticed and reaped
    view.goToURL(server.urlFor("/plain.html"));
    view.setVisible(false);
    view.setVisible(true);
    pumpFor(200);
    EXPECT_TRUE(childProcesses().empty()); // not restarted in a loop
}

TEST_F(WebViewLive, AnIdleComponentUsesNoCpu)
{
    const auto ownCpuSeconds = []
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
    };
    // The helper with WebKit's web and network processes below it.
    const std::function<double(int)> processCpuSeconds = [&](int pid)
    {
        const auto proc = juce::File("/proc/" + juce::String(pid));
        const auto fields = juce::StringArray::fromTokens(
            proc.getChildFile("stat").loadFileAsString().fromLastOccurrenceOf(")", false, false), false);
        auto seconds = (double)(fields[12].getLargeIntValue() + fields[13].getLargeIntValue()) // utime, stime
                       / (double)sysconf(_SC_CLK_TCK);

        for (const auto& task : proc.getChildFile("task").findChildFiles(juce::File::findDirectories, false))
            for (const auto& child :
                 juce::StringArray::fromTokens(task.getChildFile("children").loadFileAsString(), false))
                seconds += processCpuSeconds(child.getIntValue());

        return seconds;
    };
    // The test's own pumping of the message loop polls; measure it with an empty window first.
    const auto ownCpuOver3Seconds = [&]
    {
        const auto before = ownCpuSeconds();
        pumpFor(3000);
        return ownCpuSeconds() - before;
    };

    double baseline = 0;
    {
        juce::Component empty;
        TestWindow emptyWindow(empty);
        pumpFor(1000);
        baseline = ownCpuOver3Seconds();
    }

    loadAndWait("/plain.html");
    pumpFor(1000); // let the page settle

    const auto helper = helperProcess();
    ASSERT_GT(helper, 0);
    const auto helperBefore = processCpuSeconds(helper);
    const auto withWebView = ownCpuOver3Seconds();
    const auto helperUsed = processCpuSeconds(helper) - helperBefore;

    std::cout << "idle for 3 s: application " << withWebView << " s of CPU (" << baseline
              << " s with an empty window), helper and WebKit " << helperUsed << " s" << std::endl;

    // Busy polling would use a large part of the 3 s; an idle web view next to nothing.
    EXPECT_LT(withWebView - baseline, 0.15);
    EXPECT_LT(helperUsed, 0.15);
}

TEST_F(WebViewLive, ScreenshotShowsThePageRendered)
{
    loadAndWait("/plain.html");
    view.goToURL(server.urlFor("/colour.html"));
    ASSERT_TRUE(pumpUntil([&] { return view.finished.strings.getLast().endsWith("/colour.html"); }));
    window->toFront(true);
    pumpFor(1500); // let the page paint

    const auto screenshot = juce::File(VARELON_TEST_BINARY_DIR).getChildFile("webview-screenshot.png");
    screenshot.deleteFile();
    juce::ChildProcess import;
    ASSERT_TRUE(import.start(juce::StringArray{"import", "-window", "root", screenshot.getFullPathName()}));
    import.waitForProcessToFinish(30000);

    const auto image = juce::ImageFileFormat::loadFrom(screenshot);
    ASSERT_TRUE(image.isValid());

    // Below the heading the page is its background colour, up to the component's edge.
    const auto inside = view.getScreenBounds().getBottomRight() - juce::Point<int>(10, 10);
    EXPECT_EQ(image.getPixelAt(inside.x, inside.y).toDisplayString(false), "3366CC");
}

TEST_F(WebViewLive, TypingAndTheEditingShortcutsReachThePage)
{
    if (!xtestInput.existsAsFile())
        GTEST_SKIP() << "built only with libxtst-dev";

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

TEST_F(WebViewLive, AFileInputIsAnsweredOnceThroughTheFileChooser)
{
    if (!xtestInput.existsAsFile())
        GTEST_SKIP() << "built only with libxtst-dev";

    // Without zenity or kdialog the chooser is JUCE's own modal dialog, which the test can drive.
    auto& modals = *juce::ModalComponentManager::getInstance();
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
    auto* browser = findChildOfType<juce::FileBrowserComponent>(*dialog);
    ASSERT_NE(browser, nullptr);
    browser->setRoot(upload.getFile().getParentDirectory());
    browser->setFileName(upload.getFile().getFileName());
    dialog->exitModalState(1);

    ASSERT_TRUE(pumpUntil([&] { return view.countMessagesWith("chosen") > 0; }, 10000));
    pumpFor(500);

    EXPECT_EQ(view.countMessagesWith("cancelled"), 1);
    ASSERT_EQ(view.countMessagesWith("chosen"), 1);
    EXPECT_EQ(view.messages.back()["chosen"].toString(), upload.getFile().getFileName());
}
