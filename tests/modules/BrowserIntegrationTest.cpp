/*
 * Tests for the router that connects a browser component's page messages to named clients and
 * sends events back as scripts. The tests cover which page messages reach a client callback, the
 * order in which several callbacks of one key run, how a later router on the same browser takes
 * over the message callback, and how each outgoing event is written. Each test builds a
 * RecordingBrowser, posts JSON as the page would, then checks the kept payloads or the recorded
 * scripts.
 */
#include "WebUiTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace brindlecap::BrowserIntegration;

/** A router on a recording browser, with one client "Plugin" whose "init" payloads are kept. */
struct RouterFixture
{
    RouterFixture()
    {
        // The client's prefix makes the full key "Plugin::init", which is what the page must send
        // for this callback to run.
        client.registerBrowserCallback("init", [this](juce::var data) { payloads.push_back(data); });
    }

    RecordingBrowser browser;
    // Declaration order matters here: the router is built on the browser and the client on the
    // router, so each is constructed after, and destroyed before, what it refers to.
    BrowserIntegration router{browser};
    BrowserIntegrationClient client{router, "Plugin"};
    std::vector<juce::var> payloads;
};

TEST(WebUiRouter, DispatchesOnlyObjectsWithTheExactPrefixedKey)
{
    struct Case
    {
        const char* message;
        bool dispatched;
    };
    // Only a top-level object whose "eventType" is exactly "Plugin::init" dispatches, and a
    // missing "data" still dispatches. Wrong case, a trailing space, a bare key, null, a missing
    // key, an array around the object, a plain string and truncated JSON are all dropped.
    const Case cases[] = {
        {R"({"eventType": "Plugin::init", "data": {"a": 1}})", true},
        {R"({"eventType": "Plugin::init"})", true},
        {R"({"eventType": "init", "data": 1})", false},
        {R"({"eventType": "plugin::init", "data": 1})", false},
        {R"({"eventType": "Plugin::INIT", "data": 1})", false},
        {R"({"eventType": "Plugin::init ", "data": 1})", false},
        {R"({"eventType": null, "data": 1})", false},
        {R"({"data": 1})", false},
        {R"([{"eventType": "Plugin::init"}])", false},
        {R"("Plugin::init")", false},
        {R"({"eventType": "Plugin::init", )", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        // A fresh fixture for each case keeps a wrongly dispatched message from being counted
        // under a later case.
        RouterFixture f;
        f.browser.post(c.message);
        EXPECT_EQ(f.payloads.size(), c.dispatched ? 1u : 0u);
    }

    // The payload is passed through as sent. When "data" is absent the callback gets a void var,
    // not a JSON null.
    RouterFixture f;
    f.browser.post(R"({"eventType": "Plugin::init", "data": {"a": 1}})");
    f.browser.post(R"({"eventType": "Plugin::init"})");
    ASSERT_EQ(f.payloads.size(), 2u);
    EXPECT_EQ(juce::JSON::toString(f.payloads[0], true), R"({"a": 1})");
    EXPECT_TRUE(f.payloads[1].isVoid());
    EXPECT_TRUE(f.browser.log->isEmpty()) << "the router never answers by itself";
}

// The fixture's own callback was registered first, in its constructor, so it runs before "second"
// and "third". All three get the same payload.
TEST(WebUiRouter, CallsEveryCallbackOfAKeyInRegistrationOrderWithThePayload)
{
    RouterFixture f;
    std::vector<juce::String> calls;
    f.client.registerBrowserCallback("init", [&](juce::var data)
                                     { calls.push_back("second " + juce::JSON::toString(data, true)); });
    f.client.registerBrowserCallback("init", [&](juce::var data)
                                     { calls.push_back("third " + juce::JSON::toString(data, true)); });

    f.browser.post(R"({"eventType": "Plugin::init", "data": {"n": 1}})");
    ASSERT_EQ(f.payloads.size(), 1u);
    EXPECT_EQ(juce::JSON::toString(f.payloads[0], true), R"({"n": 1})");
    EXPECT_EQ(calls, (std::vector<juce::String>{R"(second {"n": 1})", R"(third {"n": 1})"}));
}

// Both routers sit on one browser. The second replaces the browser's message callback, so only its
// client is called. Deleting the replaced router must leave that callback alone, while deleting
// the current one must clear it.
TEST(WebUiRouter, ALaterRouterTakesOverAndOnlyTheCurrentOneClearsTheCallback)
{
    RecordingBrowser browser;
    int firstCalls = 0, secondCalls = 0;
    auto first = std::make_unique<BrowserIntegration>(browser);
    BrowserIntegrationClient firstClient{*first, "Plugin"};
    firstClient.registerBrowserCallback("init", [&](juce::var) { ++firstCalls; });

    auto second = std::make_unique<BrowserIntegration>(browser);
    BrowserIntegrationClient secondClient{*second, "Plugin"};
    secondClient.registerBrowserCallback("init", [&](juce::var) { ++secondCalls; });

    browser.post(R"({"eventType": "Plugin::init"})");
    EXPECT_EQ(firstCalls, 0);
    EXPECT_EQ(secondCalls, 1);

    // Deleting the replaced router leaves the current one in place.
    first.reset();
    browser.post(R"({"eventType": "Plugin::init"})");
    EXPECT_EQ(secondCalls, 2);

    // Deleting the current router leaves the component without a dangling callback.
    second.reset();
    // After the current router is gone, the browser holds no callback, so a later post reaches
    // nothing.
    EXPECT_FALSE(browser.onBrowserMessage);
    browser.post(R"({"eventType": "Plugin::init"})");
    EXPECT_EQ(secondCalls, 2);
}

TEST(WebUiRouter, SendsEachEventAsOneLineOfPrintableAscii)
{
    struct Case
    {
        juce::var data;
        const char* script;
    };
    const Case cases[] = {
        {true, R"(javascript:receiveMessageFromJuce({"eventType": "is_model_loading", "data": true}))"},
        {{}, R"(javascript:receiveMessageFromJuce({"eventType": "is_model_loading", "data": null}))"},
        {juce::String(juce::CharPointer_UTF8("say \"h\xc3\xa9\"\n\\ \xf0\x9f\x8e\xb5")),
         R"(javascript:receiveMessageFromJuce({"eventType": "is_model_loading", "data": "say \"h\u00e9\"\n\\ \ud83c\udfb5"}))"},
    };
    for (const auto& c : cases)
    {
        // A new browser for each case means its log holds only the one script under test.
        RecordingBrowser browser;
        BrowserIntegration router{browser};
        router.sendEventToBrowser("is_model_loading", c.data);
        ASSERT_EQ(browser.log->size(), 1);
        EXPECT_EQ((*browser.log)[0], c.script);
    }
}
} // namespace
