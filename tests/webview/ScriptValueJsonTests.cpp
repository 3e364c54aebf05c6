// The conversion of posted values, on a JavaScriptCore context alone (no display, no WebKit).

#include "ScriptValueJson.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace
{
using varelon::webview_helper::RefusedMessage;
using Converted = std::variant<std::string, RefusedMessage>;

// Gives each test its own JavaScriptCore context. convert evaluates an expression there and
// returns either the JSON text or the reason it was refused, with a default limit of 1 MiB.
struct ScriptValueJson : ::testing::Test
{
    JSCContext* context = jsc_context_new();

    ~ScriptValueJson() override { g_object_unref(context); }

    Converted convert(const std::string& expression, std::size_t maxBytes = 1 << 20)
    {
        auto* value = jsc_context_evaluate(context, expression.c_str(), -1);
        auto json = varelon::webview_helper::postedObjectToJson(value, maxBytes);
        // The conversion result is a string or a refusal, so the evaluated value is released
        // before returning.
        g_object_unref(value);
        return json;
    }

    // An object nested `levels` deep, the outermost counted: {a: {a: ... {} ...}}.
    static std::string nested(int levels)
    {
        // Builds from the inside out. nested(1) is "({})"; for nested(2), the leading '(' is
        // stripped and the rest wrapped in "({a: ...}", giving "({a: {}})".
        std::string text = "({}";
        for (int i = 1; i < levels; ++i)
            text = "({a: " + text.substr(1) + "}";
        return text + ")";
    }
};
} // namespace

// Only plain objects are messages. Strings, numbers, booleans, arrays, null, undefined, dates and
// functions are all refused as not an object.
TEST_F(ScriptValueJson, OnlyObjectsAreMessages)
{
    for (const auto* notAnObject :
         {"'text'", "5", "true", "[1, 2]", "null", "undefined", "new Date(0)", "(function() {})"})
        EXPECT_EQ(convert(notAnObject), Converted(RefusedMessage::notAnObject)) << notAnObject;

    EXPECT_EQ(convert("({})"), Converted("{}"));
}

// Numbers become strings in JavaScript's own number-to-text form, and booleans become "1" or "0".
// Null, undefined, dates and functions become JSON null.
TEST_F(ScriptValueJson, ConvertsMemberByMemberWithJavaScriptsOwnNumberText)
{
    EXPECT_EQ(
        std::get<std::string>(convert(
            "({one: 1, yes: true, no: false, half: 0.5, sum: 0.1 + 0.2, big: 1e21, tiny: 1e-7, neg: -2.5,"
            "  nothing: null, missing: undefined, when: new Date(0), f: function() {}})")),
        R"({"one":"1","yes":"1","no":"0","half":"0.5","sum":"0.30000000000000004","big":"1e+21",)"
        R"("tiny":"1e-7","neg":"-2.5","nothing":null,"missing":null,"when":null,"f":null})");
}

TEST_F(ScriptValueJson, KeepsNestedObjectsAndArrays)
{
    EXPECT_EQ(std::get<std::string>(
                  convert("({list: [2, 'x', null, [true]], inner: {deep: {d: 0}}, empty: {}, none: []})")),
              R"({"list":["2","x",null,["1"]],"inner":{"deep":{"d":"0"}},"empty":{},"none":[]})");
}

TEST_F(ScriptValueJson, EscapesTextForJsonAndKeepsUnicode)
{
    EXPECT_EQ(std::get<std::string>(convert(
                  R"(({"quote\"back\\slash": "line\nbreak\ttab\u0001", "accent": "\u00e9\u{1F600}"}))")),
              "{\"quote\\\"back\\\\slash\":\"line\\u000abreak\\u0009tab\\u0001\",\"accent\":"
              "\"\xc3\xa9\xf0\x9f\x98\x80\"}");
}

// maxMessageDepth levels pass, and one more is refused. Arrays count as levels, so an array nested
// maxMessageDepth - 1 deep inside the object still fits. Each cycle below is reported as too deep.
TEST_F(ScriptValueJson, RefusesWhatIsNestedTooDeeplyOrCyclicInsteadOfOverflowingTheStack)
{
    using varelon::webview_helper::maxMessageDepth;

    EXPECT_TRUE(std::holds_alternative<std::string>(convert(nested(maxMessageDepth))));
    EXPECT_EQ(convert(nested(maxMessageDepth + 1)), Converted(RefusedMessage::tooDeep));
    // Arrays count as levels too: the object, then its list nested 63 or 64 deep.
    const auto arrays = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(
        std::holds_alternative<std::string>(convert("({list: " + arrays(maxMessageDepth - 1) + "})")));
    EXPECT_EQ(convert("({list: " + arrays(maxMessageDepth) + "})"), Converted(RefusedMessage::tooDeep));

    for (const auto* cyclic : {"(function() { const o = {}; o.self = o; return o; })()",
                               "(function() { const o = {list: []}; o.list.push(o); return o; })()",
                               "(function() { const a = []; a.push(a); return {a: a}; })()"})
        EXPECT_EQ(convert(cyclic), Converted(RefusedMessage::tooDeep)) << cyclic;
}

// The limit applies to the output: with 200 bytes, 100 x's fit but 300 do not. A member referred
// to twice is written twice, so the 30-level shared tree must be refused by the size limit before
// its expansion is complete.
TEST_F(ScriptValueJson, RefusesTextPastTheLimitAndStopsEarlyOnSharedMembers)
{
    EXPECT_EQ(convert("({text: 'x'.repeat(100)})", 200),
              Converted(std::string("{\"text\":\"") + std::string(100, 'x') + "\"}"));
    EXPECT_EQ(convert("({text: 'x'.repeat(300)})", 200), Converted(RefusedMessage::tooLarge));

    // Thirty levels of one member referred to twice would expand to 2^30 leaves.
    EXPECT_EQ(convert("(function() { let o = {leaf: 'x'}; for (let i = 0; i < 30; ++i) o = {a: o, b: o};"
                      " return o; })()",
                      1 << 16),
              Converted(RefusedMessage::tooLarge));
}
