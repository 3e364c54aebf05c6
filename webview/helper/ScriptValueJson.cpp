/*
 * Turns a value that the page posted into JSON text by walking it member by member.
 * postedObjectToJson accepts only a plain object and passes it to JsonWriter::object at depth 1.
 * object and array call value for each member, and value recurses into nested containers one level
 * deeper. The first refusal stops the walk and is passed up unchanged, and the partly written text
 * is then discarded.
 */
#include "ScriptValueJson.h"

#include <cstdio>
#include <memory>
#include <optional>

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
    // OwnedText frees the converted string once it is quoted.
    return quoted(OwnedText(jsc_value_to_string(value)).get());
}

// A structured-clone copy of the page's object arrives here; a date is a JavaScript object too,
// but it is no member map.
bool isPlainObject(JSCValue* value)
{
    // Arrays and functions are objects too, so they are ruled out here; arrays get their own path
    // in value.
    return jsc_value_is_object(value) && !jsc_value_is_array(value) && !jsc_value_is_function(value) &&
           !jsc_value_object_is_instance_of(value, "Date");
}

/** Appends JSON to `out`, giving up with a reason once a limit is passed. */
class JsonWriter
{
public:
    JsonWriter(std::string& output, std::size_t byteLimit) : out(output), maxBytes(byteLimit) {}

    std::optional<RefusedMessage> object(JSCValue* object, int depth)
    {
        // The depth is checked before anything is written, so a cycle is refused at the first
        // level past the limit.
        if (depth > maxMessageDepth)
            return RefusedMessage::tooDeep;

        out += '{';
        auto names = jsc_value_object_enumerate_properties(object);
        std::optional<RefusedMessage> refused;

        // A null list of names writes {}. The loop stops at the first member that is refused.
        for (auto name = names; name != nullptr && *name != nullptr && !refused; ++name)
        {
            if (name != names)
                out += ',';

            out += quoted(*name);
            out += ':';
            refused = value(OwnedValue(jsc_value_object_get_property(object, *name)).get(), depth);
        }

        g_strfreev(names);
        out += '}';
        // A member's refusal wins; otherwise the closed object's size is checked.
        return refused ? refused : checkSize();
    }

private:
    std::optional<RefusedMessage> array(JSCValue* array, int depth)
    {
        if (depth > maxMessageDepth)
            return RefusedMessage::tooDeep;

        // The element count comes from the array's own length property.
        const auto length =
            jsc_value_to_int32(OwnedValue(jsc_value_object_get_property(array, "length")).get());
        out += '[';

        for (gint32 i = 0; i < length; ++i)
        {
            if (i > 0)
                out += ',';

            if (auto refused = value(
                    OwnedValue(jsc_value_object_get_property_at_index(array, static_cast<guint>(i))).get(),
                    depth))
                return refused;
        }

        out += ']';
        return checkSize();
    }

    // A member at the given depth of its container; its own members lie one level deeper.
    std::optional<RefusedMessage> value(JSCValue* member, int depth)
    {
        // Numbers are written quoted, as their JavaScript text, so the parent reads every leaf as
        // a string.
        if (jsc_value_is_string(member) || jsc_value_is_number(member))
            out += quotedText(member);
        else if (jsc_value_is_boolean(member))
            out += jsc_value_to_boolean(member) ? "\"1\"" : "\"0\"";
        else if (jsc_value_is_array(member))
            return array(member, depth + 1);
        else if (isPlainObject(member))
            return object(member, depth + 1);
        else
            out += "null";

        return checkSize();
    }

    std::optional<RefusedMessage> checkSize() const
    {
        // The check follows each write, so the text may pass the limit by one member before the
        // refusal comes; that text is then dropped.
        return out.size() > maxBytes ? std::optional(RefusedMessage::tooLarge) : std::nullopt;
    }

    std::string& out;
    const std::size_t maxBytes;
};
} // namespace

std::variant<std::string, RefusedMessage> postedObjectToJson(JSCValue* value, std::size_t maxBytes)
{
    // A null value is refused like any other non-object, before any walking.
    if (value == nullptr || !isPlainObject(value))
        return RefusedMessage::notAnObject;

    std::string json;

    // The top object is depth 1, and a nested object or array is one deeper. With a limit of 64,
    // the 65th level of nesting is refused, and a cyclic object reaches that level.
    if (auto refused = JsonWriter(json, maxBytes).object(value, 1))
        return *refused;

    return json;
}

const char* describe(RefusedMessage reason)
{
    switch (reason)
    {
    case RefusedMessage::notAnObject:
        return "not an object";
    case RefusedMessage::tooDeep:
        return "nested too deeply, or cyclic";
    case RefusedMessage::tooLarge:
        return "too large to pass on";
    }

    // Reached only for a value outside the three named reasons.
    return "refused";
}
} // namespace varelon::webview_helper
