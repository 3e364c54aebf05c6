#pragma once

#include <jsc/jsc.h>

#include <cstddef>
#include <string>
#include <variant>

namespace varelon::webview_helper
{
/** Why a posted object was refused. */
enum class RefusedMessage
{
    notAnObject, ///< a string, number, boolean, array, null or date is no message
    tooDeep,     ///< nested deeper than maxMessageDepth, which every cyclic object is
    tooLarge,    ///< its JSON text would be longer than the byte limit
};

/** Objects and arrays nested deeper than this are refused: the conversion recurses once per level,
    and a cyclic object would otherwise recurse until the stack overflows.
*/
constexpr int maxMessageDepth = 64;

/** Converts a value that the page posted to the "juce" handler into the JSON text that the parent
    reads, or says why it is refused.

    Walks the value itself instead of going through JSON numbers, so that the parent gets the
    page's own text for each number ("0.30000000000000004", "1e+21"). Members are converted one by
    one: strings stay strings, numbers become their JavaScript text, booleans "1" or "0", objects
    and arrays keep their structure, and anything else (null, undefined, a date, a function)
    becomes null. The conversion stops as soon as the text grows past maxBytes, so an object that
    shares one large member many times over costs no more than maxBytes.

    GLib main thread of the helper; allocates.
*/
std::variant<std::string, RefusedMessage> postedObjectToJson(JSCValue* value, std::size_t maxBytes);

/** The reason as one line for the helper's standard error. */
const char* describe(RefusedMessage reason);
} // namespace varelon::webview_helper
