// The browser component off screen: no helper, no display needed.

#include "WebViewTestSupport.h"

#include <brindlecap_juce_web_ui/brindlecap_juce_web_ui.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using brindlecap::BrowserIntegration::BrowserComponent;

namespace
{
// Builds the component without showing it, so no display or helper is needed. Every message
// delivered through onBrowserMessage is recorded in order.
struct BrowserComponentOffScreen : ::testing::Test
{
    BrowserComponent browser{"127.0.0.1", "3000/?id=42&v=1.1.1"};
    std::vector<juce::var> received;

    void SetUp() override
    {
        // The callback is installed after construction. One test clears it again to check that
        // messages are then dropped.
        browser.onBrowserMessage = [this](juce::var message) { received.push_back(message); };
    }
};

/** Sets or clears an environment variable for one test. */
struct ScopedEnvironment
{
    // Saves the current value before changing it so the destructor can restore it. std::nullopt
    // unsets the variable, while an empty string sets it to empty.
    ScopedEnvironment(const char* nameToUse, std::optional<const char*> value) : name(nameToUse)
    {
        // The value is copied into a std::string because the pointer getenv returns may not
        // survive the setenv or unsetenv that follows.
        if (const auto* old = std::getenv(name))
            previous = old;

        if (value)
            setenv(name, *value, 1);
        else
            unsetenv(name);
    }

    // Puts back the saved value, or unsets the variable if it was absent, so later tests see the
    // environment unchanged.
    ~ScopedEnvironment()
    {
        if (previous)
            setenv(name, previous->c_str(), 1);
        else
            unsetenv(name);
    }

    const char* name;
    std::optional<std::string> previous;
};
} // namespace

TEST(BrowserComponentAddress, UsesTheHostArgumentUnlessTheDevelopmentHostIsSet)
{
    {
        ScopedEnvironment unset("VARELON_DEV_SERVER_IP", std::nullopt);
        EXPECT_EQ(BrowserComponent::pageAddressFor("127.0.0.1", "3000/?id=42&v=1.1.1"),
                  "http://127.0.0.1:3000/?id=42&v=1.1.1");
    }
    {
        ScopedEnvironment set("VARELON_DEV_SERVER_IP", "192.168.1.20");
        EXPECT_EQ(BrowserComponent::pageAddressFor("127.0.0.1", "5173/?id=1&v=1.1.1"),
                  "http://192.168.1.20:5173/?id=1&v=1.1.1");
    }
    {
        ScopedEnvironment empty("VARELON_DEV_SERVER_IP", "");
        EXPECT_EQ(BrowserComponent::pageAddressFor("127.0.0.1", "3000/?id=1&v=1.1.1"),
                  "http://:3000/?id=1&v=1.1.1");
    }
}

// Navigating before the component is shown only stores the request, so no helper process appears.
TEST_F(BrowserComponentOffScreen, StartsNoHelperProcessUntilShown)
{
    browser.goToURL("http://127.0.0.1:1/");
    browser.goToURL("javascript:receiveMessageFromJuce({})");
    EXPECT_TRUE(webview_test::helperProcesses().empty());
}

TEST_F(BrowserComponentOffScreen, JuceNavigationsAreMessagesAndAlwaysCancelled)
{
    const auto object =
        R"({"eventType": "Plugin::setParameter", "data": {"id": "p1", "value": 0.25, "on": true}})";
    const auto encoded = juce::URL::addEscapeChars(object, true);

    EXPECT_FALSE(browser.pageAboutToLoad("juce://" + encoded));
    EXPECT_FALSE(browser.pageAboutToLoad("juce://"));
    EXPECT_FALSE(browser.pageAboutToLoad(R"(juce://{"a":"b+c%2Bd"})"));
    EXPECT_FALSE(browser.pageAboutToLoad("juce://%20%20hello"));
    EXPECT_FALSE(browser.pageAboutToLoad(R"(juce://  [1, 2] trailing)"));
    EXPECT_FALSE(browser.pageAboutToLoad(R"(juce://{"a": 1}xyz)"));
    EXPECT_FALSE(browser.pageAboutToLoad(R"(juce://{"a": )"));

    ASSERT_EQ(received.size(), 7u);

    const auto& data = received[0]["data"];
    EXPECT_EQ(received[0]["eventType"].toString(), "Plugin::setParameter");
    EXPECT_TRUE(data["value"].isDouble());
    EXPECT_DOUBLE_EQ((double)data["value"], 0.25);
    EXPECT_TRUE(data["on"].isBool());

    EXPECT_TRUE(received[1].isVoid());
    EXPECT_EQ(received[2]["a"].toString(), "b c+d");
    EXPECT_TRUE(received[3].isVoid());
    EXPECT_TRUE(received[4].isArray());
    EXPECT_EQ((int)received[5]["a"], 1);
    EXPECT_TRUE(received[6].isVoid());
}

// Sixty-four levels still parse to an array. Sixty-five levels, and an unterminated run of 100000
// brackets, arrive as void, which keeps parsing depth bounded. Brackets and escaped quotes inside
// a string do not count toward the depth.
TEST_F(BrowserComponentOffScreen, AMessageNestedTooDeeplyIsMalformedInsteadOfOverflowingTheStack)
{
    const auto nested = [](int levels)
    { return juce::String::repeatedString("[", levels) + juce::String::repeatedString("]", levels); };

    EXPECT_FALSE(browser.pageAboutToLoad("juce://" + nested(64)));
    EXPECT_FALSE(browser.pageAboutToLoad("juce://" + nested(65)));
    EXPECT_FALSE(browser.pageAboutToLoad("juce://" + juce::String::repeatedString("[", 100000)));
    // Brackets inside strings, escaped quotes among them, are text.
    const auto text = juce::String::repeatedString("[{\\\"", 100);
    EXPECT_FALSE(
        browser.pageAboutToLoad("juce://" + juce::URL::addEscapeChars("{\"a\": \"" + text + "\"}", true)));

    ASSERT_EQ(received.size(), 4u);
    EXPECT_TRUE(received[0].isArray());
    EXPECT_TRUE(received[1].isVoid());
    EXPECT_TRUE(received[2].isVoid());
    EXPECT_EQ(received[3]["a"].toString(), juce::String::repeatedString("[{\"", 100));
}

// Only the exact lowercase juce scheme is intercepted. Case variants and other schemes are allowed
// and produce no message.
TEST_F(BrowserComponentOffScreen, OtherNavigationsAreAllowedAndNoMessage)
{
    for (const auto* url : {"JUCE://{\"a\": 1}", "Juce://{}", "http://127.0.0.1:3000/?id=42&v=1.1.1",
                            "about:blank", "data:text/plain;charset=UTF-8,Could%20not%20connect"})
        EXPECT_TRUE(browser.pageAboutToLoad(url)) << url;

    EXPECT_TRUE(received.empty());
}

TEST_F(BrowserComponentOffScreen, WithoutACallbackMessagesAreDroppedAndNavigationsStillCancelled)
{
    browser.onBrowserMessage = nullptr;

    EXPECT_FALSE(browser.pageAboutToLoad("juce://{}"));
    browser.scriptMessageReceived(juce::JSON::parse(R"({"eventType": "x"})"));
}

// Objects posted through the script handler reach the callback without being re-parsed, and
// serialise to the same JSON text.
TEST_F(BrowserComponentOffScreen, PostedObjectsArePassedOnUnchanged)
{
    const auto posted = juce::JSON::parse(R"({"eventType": "Plugin::init", "data": {"n": "1"}})");
    browser.scriptMessageReceived(posted);

    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(juce::JSON::toString(received[0], true), juce::JSON::toString(posted, true));
}
