// The conversion of posted values, on a JavaScriptCore context alone (no display, no WebKit).

#include "ScriptValueJson.h"

#include <gtest/gtest.h>

namespace
{
struct ScriptValueJson : ::testing::Test
{
    JSCContext* context = jsc_context_new();

    ~ScriptValueJson() override { g_object_unref(context); }

    std::optional<std::string> convert(const char* expression)
    {
        auto* value = jsc_context_evaluate(context, expression, -1);
        auto json = varelon::webview_helper::postedObjectToJson(value);
        g_object_unref(value);
        return json;
    }
};
} // namespace

TEST_F(ScriptValueJson, OnlyObjectsAreMessages)
{
    for (const auto* notAnObject :
         {"'text'", "5", "true", "[1, 2]", "null", "undefined", "new Date(0)", "(function() {})"})
        EXPECT_FALSE(convert(notAnObject).has_value()) << notAnObject;

    EXPECT_EQ(convert("({})"), "{}");
}

TEST_F(ScriptValueJson, ConvertsMemberByMemberWithJavaScriptsOwnNumberText)
{
    EXPECT_EQ(
        convert("({one: 1, yes: true, no: false, half: 0.5, sum: 0.1 + 0.2, big: 1e21, tiny: 1e-7, neg: -2.5,"
                "  nothing: null, missing: undefined, when: new Date(0), f: function() {}})"),
        R"({"one":"1","yes":"1","no":"0","half":"0.5","sum":"0.30000000000000004","big":"1e+21",)"
        R"("tiny":"1e-7","neg":"-2.5","nothing":null,"missing":null,"when":null,"f":null})");
}

TEST_F(ScriptValueJson, KeepsNestedObjectsAndArrays)
{
    EXPECT_EQ(convert("({list: [2, 'x', null, [true]], inner: {deep: {d: 0}}, empty: {}, none: []})"),
              R"({"list":["2","x",null,["1"]],"inner":{"deep":{"d":"0"}},"empty":{},"none":[]})");
}

TEST_F(ScriptValueJson, EscapesTextForJsonAndKeepsUnicode)
{
    EXPECT_EQ(convert(R"(({"quote\"back\\slash": "line\nbreak\ttab\u0001", "accent": "\u00e9\u{1F600}"}))"),
              "{\"quote\\\"back\\\\slash\":\"line\\u000abreak\\u0009tab\\u0001\",\"accent\":"
              "\"\xc3\xa9\xf0\x9f\x98\x80\"}");
}
