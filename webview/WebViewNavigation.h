#pragma once

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

/** What WebViewComponent::goToURL asks of the browser engine for one URL. */
struct WebViewNavigation
{
    enum class Kind
    {
        runScript,   ///< run `text` in the current page; a load in progress goes on
        stopAndLoad, ///< stop the current load, then load the URL `text` with `headers`
        stopOnly,    ///< stop the current load; the URL names nothing that can be loaded
    };

    Kind kind = Kind::stopOnly;
    juce::String text;
    std::vector<std::pair<juce::String, juce::String>> headers; ///< field names and values, trimmed

    /** Any thread; allocates. Classifies a URL given to goToURL, after its leading white space:
        "javascript:" (any letter case) gives the script after the first ":"; "file:" the file
        URL of the local file it names, with its query parameters; anything else the URL
        percent-encoded as a URL query allows, with its header lines split at the first ":".
    */
    static WebViewNavigation forURL(const juce::String& url, const juce::StringArray* headerLines);

    /** Any thread; allocates. Percent-encodes (upper-case hex, UTF-8) every character outside the
        letters, digits and "!$&'()*+,-./:;=?@_~", which are what a URL query allows. An existing
        "%" is encoded too.
    */
    static juce::String percentEncodeForQuery(const juce::String& text);
};
