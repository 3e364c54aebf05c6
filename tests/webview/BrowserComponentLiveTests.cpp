// The browser component on a real web view under Xvfb (xvfb-run -a), with its page served from
// loopback.

#include "LoopbackPageServer.h"
#include "WebViewTestSupport.h"

#include <brindlecap_juce_web_ui/brindlecap_juce_web_ui.h>
#include <gtest/gtest.h>

using brindlecap::BrowserIntegration::BrowserComponent;
using namespace webview_test;

TEST(BrowserComponentLive, LoadsItsPageAndTakesMessagesFromBothChannelsWhileThePageStays)
{
    // The page posts an object, sends one message through the navigation channel, and a second
    // later posts again: that last post can only come from the same page, so the navigation
    // was cancelled.
    LoopbackPageServer server{{{"/ui/", R"(<!doctype html><html><body><script>
        const juce = window.webkit.messageHandlers.juce;
        juce.postMessage({eventType: 'Plugin::init', data: {query: location.search}});
        location.href = 'juce://' + encodeURIComponent(JSON.stringify(
            {eventType: 'Plugin::setParameter', data: {id: 'p1', value: 0.25, on: true}}));
        setTimeout(function() { juce.postMessage({eventType: 'stayed'}); }, 1000);
        </script></body></html>)"}}};

    std::vector<juce::var> received;
    BrowserComponent browser("127.0.0.1", juce::String(server.getPort()) + "/ui/?id=42&v=1.1.1");
    browser.onBrowserMessage = [&](juce::var message) { received.push_back(message); };
    TestWindow window(browser);

    ASSERT_TRUE(pumpUntil([&] { return received.size() >= 3; }));
    ASSERT_EQ(received.size(), 3u);

    EXPECT_EQ(received[0]["eventType"].toString(), "Plugin::init");
    EXPECT_EQ(received[0]["data"]["query"].toString(), "?id=42&v=1.1.1");

    const auto& data = received[1]["data"];
    EXPECT_EQ(received[1]["eventType"].toString(), "Plugin::setParameter");
    EXPECT_TRUE(data["value"].isDouble());
    EXPECT_DOUBLE_EQ((double)data["value"], 0.25);
    EXPECT_TRUE(data["on"].isBool());

    EXPECT_EQ(received[2]["eventType"].toString(), "stayed");
}
