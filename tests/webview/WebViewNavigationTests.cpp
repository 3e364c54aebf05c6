/*
 * Tests that WebViewNavigation::forURL sorts a URL into a kind with the text to act on, strips
 * leading whitespace, percent-encodes the unsafe characters of URLs it loads and splits header
 * lines. They also check that the webview_protocol encoder and FrameReader round-trip frames fed
 * one byte at a time, and that a malformed stream stops the reader.
 */
#include "WebViewNavigation.h"
#include "WebViewProtocol.h"

#include <gtest/gtest.h>

namespace
{
// One table row: an input URL, the kind forURL must choose and the exact text it must produce.
struct NavigationCase
{
    const char* url;
    WebViewNavigation::Kind kind;
    const char* text;
};

// The javascript: prefix matches in any case after spaces and tabs, and the script is everything
// after the first colon, so "a:b" keeps its colon. Loaded URLs encode spaces, quotes, brackets and
// '#' per byte, and encode '%' in the http row ("f%20" becomes "f%2520"). The reserved set in the
// eighth row passes unchanged, and the file row keeps its %20. A bare "FILE:" only stops.
const NavigationCase navigationCases[] = {
    {"javascript:receive({\"a\": 1})", WebViewNavigation::Kind::runScript, "receive({\"a\": 1})"},
    {"  \tJavaScript:a:b", WebViewNavigation::Kind::runScript, "a:b"},
    {"JAVASCRIPT:", WebViewNavigation::Kind::runScript, ""},
    {"http://127.0.0.1:3000/?id=7&v=1.1.1", WebViewNavigation::Kind::stopAndLoad,
     "http://127.0.0.1:3000/?id=7&v=1.1.1"},
    {"  http://host/", WebViewNavigation::Kind::stopAndLoad, "http://host/"},
    {"data:text/plain;charset=UTF-8,Could not connect: \xc3\xa9", WebViewNavigation::Kind::stopAndLoad,
     "data:text/plain;charset=UTF-8,Could%20not%20connect:%20%C3%A9"},
    {"http://h/a b#f%20\"<>[]{}|\\^`", WebViewNavigation::Kind::stopAndLoad,
     "http://h/a%20b%23f%2520%22%3C%3E%5B%5D%7B%7D%7C%5C%5E%60"},
    {"http://h/!$&'()*+,-./:;=?@_~", WebViewNavigation::Kind::stopAndLoad, "http://h/!$&'()*+,-./:;=?@_~"},
    {"file:///tmp/web%20page.html?a=1&b", WebViewNavigation::Kind::stopAndLoad,
     "file:///tmp/web%20page.html?a=1&b"},
    {"FILE:", WebViewNavigation::Kind::stopOnly, ""},
};
} // namespace

TEST(WebViewNavigation, ClassifiesAndEncodesEachKindOfURL)
{
    for (const auto& c : navigationCases)
    {
        // Both the URL and the expected text go through fromUTF8, so the row with non-ASCII bytes
        // compares as text; nullptr means no header lines.
        const auto navigation = WebViewNavigation::forURL(juce::String::fromUTF8(c.url), nullptr);
        // Streaming the URL into each failure names the row that failed.
        EXPECT_EQ(navigation.kind, c.kind) << c.url;
        EXPECT_EQ(navigation.text, juce::String::fromUTF8(c.text)) << c.url;
    }
}

TEST(WebViewNavigation, SplitsHeaderLinesAtTheFirstColonAndTrimsBothParts)
{
    // Covers spaces around the name and the value, a value that itself holds a colon, an empty
    // value and a line with no colon.
    const juce::StringArray lines{" Accept :  text/html ", "X-Time: 12:30", "X-Empty:", "NoColon"};
    const auto navigation = WebViewNavigation::forURL("http://h/", &lines);

    using Header = std::pair<juce::String, juce::String>;
    // Each line splits at its first colon only, both halves trimmed, in input order; a line with
    // no colon becomes a name with an empty value.
    const std::vector<Header> expected{
        {"Accept", "text/html"}, {"X-Time", "12:30"}, {"X-Empty", ""}, {"NoColon", ""}};
    EXPECT_EQ(navigation.headers, expected);

    // Header lines apply only to a load; a runScript navigation drops them.
    EXPECT_TRUE(WebViewNavigation::forURL("javascript:x()", &lines).headers.empty());
}

TEST(WebViewProtocol, FramesSurviveAnySplitOfTheStream)
{
    using namespace varelon::webview_protocol;
    // A frame with two fields, one with none, and one whose field holds a NUL byte followed by an
    // empty field, so fields must be length-delimited, not terminated.
    const auto stream = encodeFrame(MessageType::decideNavigation, {"17", "juce://%7B%7D"}) +
                        encodeFrame(MessageType::closeRequested) +
                        encodeFrame(MessageType::scriptMessage, {std::string("a\0b", 3), ""});

    FrameReader reader;
    std::vector<Frame> frames;

    // One byte per append forces the reader to keep partial headers and fields between calls;
    // next() yields nothing until a whole frame is buffered.
    for (const auto byte : stream)
    {
        reader.append(&byte, 1);

        while (auto frame = reader.next())
            frames.push_back(*frame);
    }

    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, MessageType::decideNavigation);
    EXPECT_EQ(frames[0].fields, (std::vector<std::string>{"17", "juce://%7B%7D"}));
    EXPECT_EQ(frames[1].type, MessageType::closeRequested);
    EXPECT_TRUE(frames[1].fields.empty());
    EXPECT_EQ(frames[2].fields, (std::vector<std::string>{std::string("a\0b", 3), ""}));
    // An index past the end returns an empty string; frame 1 has no fields at all.
    EXPECT_EQ(frames[1].field(5), "");
    EXPECT_FALSE(reader.isMalformed());
}

TEST(WebViewProtocol, AMalformedStreamStopsTheReader)
{
    using namespace varelon::webview_protocol;

    // Builds a frame by hand: a 4-byte type, then a 4-byte declared payload length in host byte
    // order, then whatever payload bytes are given, which need not match the declared length.
    const auto withPayload = [](std::uint32_t declaredLength, const std::string& payload)
    {
        std::string bytes(8, '\0');
        const auto type = static_cast<std::uint32_t>(MessageType::loadFinished);
        std::memcpy(bytes.data(), &type, 4);
        std::memcpy(bytes.data() + 4, &declaredLength, 4);
        return bytes + payload;
    };

    // Per their names: a field whose length runs past its six-byte frame, a two-byte payload too
    // short for a field length, and a declared length one past maxPayloadBytes.
    const std::string fieldLongerThanFrame = withPayload(6, std::string("\x09\0\0\0ab", 6));
    const std::string truncatedFieldLength = withPayload(2, "ab");
    const std::string oversized = withPayload(maxPayloadBytes + 1, "");

    for (const auto& bytes : {fieldLongerThanFrame, truncatedFieldLength, oversized})
    {
        FrameReader reader;
        reader.append(bytes.data(), bytes.size());
        // A valid frame after the bad bytes shows the malformed state sticks: next() stays empty
        // even once good data follows.
        const auto valid = encodeFrame(MessageType::closeRequested);
        reader.append(valid.data(), valid.size());

        EXPECT_FALSE(reader.next().has_value());
        EXPECT_TRUE(reader.isMalformed());
    }
}
