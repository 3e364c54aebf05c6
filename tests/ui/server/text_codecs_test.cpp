/*
 * Checks the server's text helpers against tables of inputs and expected outputs. The helpers
 * covered are lexical path cleaning and extensions, query and request-target decoding, path
 * escaping, log-line escaping, JSON string arrays, content-type lookup and sniffing, HTTP dates,
 * and Range header parsing. Each table-driven loop streams its input into the failure message, so
 * a failing row names itself. The tests share no state and can run in any order.
 */
#include "server/byte_ranges.h"
#include "server/content_type.h"
#include "server/http_date.h"
#include "server/json_list.h"
#include "server/log_line.h"
#include "server/paths.h"
#include "server/router.h"
#include "server/url_codec.h"

#include <gtest/gtest.h>

namespace varelon::server
{
namespace
{
TEST(Paths, CleaningResolvesSegmentsLexically)
{
    // Cleaning works on text alone. A '..' at the root is dropped ("/../a" gives "/a"), but in a
    // relative path it is kept once nothing is left to pop ("a/../../b" gives "../b"). An empty or
    // fully collapsed relative path becomes ".".
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},           {"/", "/"},
        {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
        {"/../a", "/a"},     {"a/../../b", "../b"},
        {"./", "."},         {"/a/b/..", "/a"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(cleanPath(input), expected) << input;
}

// Unlike cleanPath, a trailing slash survives here, and an empty or fully collapsed path becomes
// "/" rather than ".".
TEST(Paths, RouteCleaningKeepsTrailingSlash)
{
    EXPECT_EQ(cleanRoutePath("/api/fs/models/"), "/api/fs/models/");
    EXPECT_EQ(cleanRoutePath("//api/fs/models"), "/api/fs/models");
    EXPECT_EQ(cleanRoutePath("/api/fs/./models"), "/api/fs/models");
    EXPECT_EQ(cleanRoutePath("/a/../"), "/");
    EXPECT_EQ(cleanRoutePath(""), "/");
}

TEST(Paths, ExtensionIsTheLastElementFromItsLastDot)
{
    // Only the final path element is searched, so a dot in a directory name ("dir.x/file") gives
    // "". A leading dot (".pt") or a bare trailing dot still counts as an extension.
    const std::pair<const char*, const char*> cases[] = {
        {"a.pt", ".pt"}, {"a.tar.gz", ".gz"}, {"a.", "."}, {".pt", ".pt"}, {"noext", ""}, {"dir.x/file", ""},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(extensionOf(input), expected) << input;
}

TEST(UrlCodec, QueryValuesAreFormDecodedAndTheFirstCounts)
{
    // Rows are query, key and expected value. A pair that fails to decode (%zz) or contains ';' is
    // skipped rather than ending the search, so a later occurrence of the key is used. Keys are
    // decoded too, so "e%78t" matches "ext". A missing key, or a key without '=', expects an empty
    // result.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"ext=.pt", "ext", ".pt"},
        {"ext=a+b%20c", "ext", "a b c"},
        {"ext=first&ext=second", "ext", "first"},
        {"other=1", "ext", ""},
        {"ext", "ext", ""},
        {"ext=%zz&ext=ok", "ext", "ok"},
        {"ext=a;b&ext=ok", "ext", "ok"},
        {"e%78t=%2Ept", "ext", ".pt"},
    };
    for (const auto& [query, key, expected] : cases)
        EXPECT_EQ(firstQueryValue(query, key), expected) << query;
}

TEST(UrlCodec, TargetsAreSplitAndPathsDecoded)
{
    // '+' stays literal in the path, unlike in the query, while %20 becomes a space; the query is
    // returned undecoded.
    auto target = parseRequestTarget("/api/fs/models/a%20b+c?ext=.pt");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->path, "/api/fs/models/a b+c");
    EXPECT_EQ(target->rawQuery, "ext=.pt");

    // An absolute-form target is accepted: the path is taken after the authority, and the user
    // name is reported separately.
    target = parseRequestTarget("http://user@127.0.0.1:5/x");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->path, "/x");
    EXPECT_EQ(target->userName, "user");

    // A truncated escape and a target with neither a leading slash nor a scheme both fail to
    // parse.
    EXPECT_FALSE(parseRequestTarget("/bad%2"));
    EXPECT_FALSE(parseRequestTarget("relative"));
}

TEST(UrlCodec, EscapedPathsCannotBreakAHeader)
{
    // CR, LF, '?', '#' and '%' are percent-encoded in uppercase hex, so the result cannot end a
    // header line or start a query or fragment. An ordinary path comes back unchanged.
    EXPECT_EQ(escapePath("/a b/\r\n?#%"), "/a%20b/%0D%0A%3F%23%25");
    EXPECT_EQ(escapePath("/api/fs/models"), "/api/fs/models");
}

TEST(LogLine, ControlsAndBytesOutsideWellFormedUtf8AreEscaped)
{
    // Bytes below 0x20 and 0x7f are written as \xNN. So are C1 controls even when well-formed,
    // with the whole two-byte sequence escaped, and each byte of any sequence that is not
    // well-formed UTF-8. All other valid characters are copied through.
    const std::pair<std::string, std::string> cases[] = {
        {"plain /a b.pt", "plain /a b.pt"},
        {"\n\r\x1b[2J\x7f", "\\x0a\\x0d\\x1b[2J\\x7f"},
        // C1 controls: U+0080, the 8-bit CSI U+009B, U+009F.
        {"a\xc2\x80\xc2\x9b"
         "31mb\xc2\x9f",
         "a\\xc2\\x80\\xc2\\x9b31mb\\xc2\\x9f"},
        // Characters from U+00A0 on pass whole: no-break space, e, euro sign, an emoji.
        {"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb8", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb8"},
        // A raw CSI byte, a stray continuation byte, a cut-off sequence, an overlong "/", a surrogate and a
        // value above U+10FFFF.
        {"\x9b"
         "1m",
         "\\x9b1m"},
        {"\x80x", "\\x80x"},
        {"x\xe2\x82", "x\\xe2\\x82"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xff\xfe", "\\xff\\xfe"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(escapeControlCharacters(input), expected) << expected;
}

TEST(JsonList, EscapesLikeHtmlSafeJson)
{
    EXPECT_EQ(jsonStringArray({}), "[]");
    EXPECT_EQ(jsonStringArray({"a.pt", "b.pt"}), R"(["a.pt","b.pt"])");
    EXPECT_EQ(jsonStringArray({"<&>"}), R"(["\u003c\u0026\u003e"])");
    EXPECT_EQ(jsonStringArray({"q\"b\\"}), R"(["q\"b\\"])");
    EXPECT_EQ(jsonStringArray({"\n\r\t\x01\x1f"}), R"(["\n\r\t\u0001\u001f"])");
    EXPECT_EQ(jsonStringArray({"\xE2\x80\xA8\xE2\x80\xA9"}), R"(["\u2028\u2029"])");
    EXPECT_EQ(jsonStringArray({"\xC3\xA9"}), "[\"\xC3\xA9\"]");
    EXPECT_EQ(jsonStringArray({"a\xFF"
                               "b\xC3"}),
              R"(["a\ufffdb\ufffd"])");
    EXPECT_EQ(jsonStringArray({"\xED\xA0\x80"}), R"(["\ufffd\ufffd\ufffd"])"); // a UTF-16 surrogate
}

TEST(ContentType, ExtensionFirstThenSniffing)
{
    // Extension lookup ignores case and returns empty for unknown extensions, leaving the caller
    // to fall back on detectContentType. Sniffing skips leading whitespace before recognising
    // HTML, and unrecognised binary falls back to application/octet-stream.
    EXPECT_EQ(contentTypeForExtension(".html"), "text/html; charset=utf-8");
    EXPECT_EQ(contentTypeForExtension(".JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(contentTypeForExtension(".pt"), "");
    EXPECT_EQ(detectContentType("  <!doctype html><p>"), "text/html; charset=utf-8");
    EXPECT_EQ(detectContentType("\x89PNG\r\n\x1a\nrest"), "image/png");
    EXPECT_EQ(detectContentType("plain words\n"), "text/plain; charset=utf-8");
    EXPECT_EQ(detectContentType(std::string("PK\x03\x04", 4)), "application/zip");
    EXPECT_EQ(detectContentType(std::string("\x80\x02\x00\x01", 4)), "application/octet-stream");
}

TEST(HttpDate, FormatsAndParsesTheThreeForms)
{
    // Formatting produces only the first of the three forms. Parsing accepts all three for the
    // same instant but rejects trailing text.
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    for (const char* text :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    {
        const auto parsed = parseHttpDate(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, 784111777) << text;
    }
    EXPECT_FALSE(parseHttpDate("yesterday"));
    EXPECT_FALSE(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

TEST(ByteRanges, ParsesAgainstTheSize)
{
    using Outcome = RangeRequest::Outcome;
    struct Case
    {
        const char* header;
        Outcome outcome;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    };
    // Each header is parsed against a 10-byte file, and ranges are listed as (start, length).
    // Worked cases: "-3" is the last three bytes, start 10 - 3 = 7; "8-100" is clamped to bytes 8
    // and 9, length 2; "5-" runs to the end, length 5. A range starting past the end is dropped,
    // and the result is unsatisfiable only when none remain. Bad syntax, reversed bounds or a unit
    // other than bytes make the header invalid.
    const Case cases[] = {
        {"", Outcome::whole, {}},
        {"bytes=0-3", Outcome::ranges, {{0, 4}}},
        {"bytes=5-", Outcome::ranges, {{5, 5}}},
        {"bytes=-3", Outcome::ranges, {{7, 3}}},
        {"bytes=8-100", Outcome::ranges, {{8, 2}}},
        {"bytes=0-1, 4-5", Outcome::ranges, {{0, 2}, {4, 2}}},
        {"bytes=20-30", Outcome::unsatisfiable, {}},
        {"bytes=-0", Outcome::unsatisfiable, {}},
        {"bytes=20-30,2-3", Outcome::ranges, {{2, 2}}},
        {"bytes=3-1", Outcome::invalid, {}},
        {"items=0-1", Outcome::invalid, {}},
        {"bytes=x-1", Outcome::invalid, {}},
        {"bytes=0-9,0-9", Outcome::whole, {}}, // more than the file: sent once instead
    };
    for (const auto& c : cases)
    {
        const auto parsed = parseRangeHeader(c.header, 10);
        EXPECT_EQ(parsed.outcome, c.outcome) << c.header;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        for (const auto& range : parsed.ranges)
            ranges.emplace_back(range.start, range.length);
        EXPECT_EQ(ranges, c.ranges) << c.header;
    }
    // Against an empty file, even a well-formed range yields the whole (empty) body.
    EXPECT_EQ(parseRangeHeader("bytes=0-5", 0).outcome, Outcome::whole);
}
} // namespace
} // namespace varelon::server
