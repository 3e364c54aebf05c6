#pragma once

#include <jsc/jsc.h>

#include <optional>
#include <string>

namespace varelon::webview_helper
{
/** Converts a value that the page posted to the "juce" handler into the JSON text that the parent
    reads, or nothing when the value is not an object (a string, number, boolean, array, null or
    date is no message).

    Walks the value itself instead of going through JSON numbers, so that the parent gets the
    page's own text for each number ("0.30000000000000004", "1e+21"). Members are converted one by
    one: strings stay strings, numbers become their JavaScript text, booleans "1" or "0", objects
    and arrays keep their structure, and anything else (null, undefined, a date, a function)
    becomes null.

    GLib main thread of the helper; allocates.
*/
std::optional<std::string> postedObjectToJson(JSCValue* value);
} // namespace varelon::webview_helper
