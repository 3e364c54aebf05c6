#include "ScriptValueJson.h"

#include <cstdio>
#include <memory>

namespace varelon::webview_helper
{
namespace
{
struct GFreeDeleter
{
    void operator()(void* p) const { g_free(p); }
};

struct GObjectDeleter
{
    void operator()(gpointer p) const { g_object_unref(p); }
};

using OwnedText = std::unique_ptr<char, GFreeDeleter>;
using OwnedValue = std::unique_ptr<JSCValue, GObjectDeleter>;

std::string quoted(const char* text)
{
    std::string out{"\""};

    for (auto* c = text; *c != 0; ++c)
    {
        const auto byte = static_cast<unsigned char>(*c);

        if (byte == '"' || byte == '\\')
        {
            out += '\\';
            out += *c;
        }
        else if (byte < 0x20)
        {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", byte);
            out += escape;
        }
        else
        {
            out += *c; // UTF-8 passes through: the parent reads the JSON as UTF-8
        }
    }

    return out + "\"";
}

std::string quotedText(JSCValue* value)
{
    return quoted(OwnedText(jsc_value_to_string(value)).get());
}

// A structured-clone copy of the page's object arrives here; a date is a JavaScript object too,
// but it is no member map.
bool isPlainObject(JSCValue* value)
{
    return jsc_value_is_object(value) && !jsc_value_is_array(value) && !jsc_value_is_function(value) &&
           !jsc_value_object_is_instance_of(value, "Date");
}

std::string toJson(JSCValue* value);

std::string objectToJson(JSCValue* object)
{
    std::string out{"{"};
    auto names = jsc_value_object_enumerate_properties(object);

    for (auto name = names; name != nullptr && *name != nullptr; ++name)
    {
        if (name != names)
            out += ',';

        out += quoted(*name);
        out += ':';
        out += toJson(OwnedValue(jsc_value_object_get_property(object, *name)).get());
    }

    g_strfreev(names);
    return out + "}";
}

std::string arrayToJson(JSCValue* array)
{
    const auto length = jsc_value_to_int32(OwnedValue(jsc_value_object_get_property(array, "length")).get());
    std::string out{"["};

    for (gint32 i = 0; i < length; ++i)
    {
        if (i > 0)
            out += ',';

        out += toJson(OwnedValue(jsc_value_object_get_property_at_index(array, static_cast<guint>(i))).get());
    }

    return out + "]";
}

std::string toJson(JSCValue* value)
{
    if (jsc_value_is_string(value) || jsc_value_is_number(value))
        return quotedText(value);

    if (jsc_value_is_boolean(value))
        return jsc_value_to_boolean(value) ? "\"1\"" : "\"0\"";

    if (jsc_value_is_array(value))
        return arrayToJson(value);

    if (isPlainObject(value))
        return objectToJson(value);

    return "null";
}
} // namespace

std::optional<std::string> postedObjectToJson(JSCValue* value)
{
    if (value == nullptr || !isPlainObject(value))
        return std::nullopt;

    return objectToJson(value);
}
} // namespace varelon::webview_helper
