/*
 * Turns a URL given to goToURL into a WebViewNavigation: a script to run, a stop only, or a stop
 * and load with URL and headers. For file: URLs, the URL is rebuilt from the local file with its
 * parameters; other URLs are percent-encoded byte by byte.
 */
#include "WebViewNavigation.h"

#include <cstring>

namespace
{
// The set is ASCII letters, digits and the listed punctuation; '%', '#', space and every non-ASCII
// byte are encoded.
bool isAllowedInQuery(unsigned char byte)
{
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           std::strchr("!$&'()*+,-./:;=?@_~", byte) != nullptr;
}

juce::String fileURLWithQuery(const juce::String& url)
{
    const juce::URL given(url);
    const auto file = given.getLocalFile();

    // An empty result makes forURL choose stopOnly.
    if (file == juce::File())
        return {};

    auto result = juce::URL(file);
    const auto& names = given.getParameterNames();
    const auto& values = given.getParameterValues();

    for (int i = 0; i < names.size(); ++i)
        result = result.withParameter(names[i], values[i]);

    return result.toString(true);
}
} // namespace

// For example, "  JavaScript:go()" gives runScript with "go()". Header "Accept: text/html" gives
// ("Accept", "text/html"); a line without a colon becomes a name with an empty value.
WebViewNavigation WebViewNavigation::forURL(const juce::String& url, const juce::StringArray* headerLines)
{
    const auto trimmed = url.trimStart();

    if (trimmed.startsWithIgnoreCase("javascript:"))
        return {Kind::runScript, trimmed.fromFirstOccurrenceOf(":", false, false), {}};

    if (trimmed.startsWithIgnoreCase("file:"))
    {
        const auto fileURL = fileURLWithQuery(trimmed);
        return {fileURL.isEmpty() ? Kind::stopOnly : Kind::stopAndLoad, fileURL, {}};
    }

    WebViewNavigation navigation{Kind::stopAndLoad, percentEncodeForQuery(trimmed), {}};

    if (headerLines != nullptr)
        for (const auto& line : *headerLines)
            navigation.headers.emplace_back(line.upToFirstOccurrenceOf(":", false, false).trim(),
                                            line.fromFirstOccurrenceOf(":", false, false).trim());

    return navigation;
}

// Space becomes "%20", and "é" (UTF-8 bytes C3 A9) becomes "%C3%A9".
juce::String WebViewNavigation::percentEncodeForQuery(const juce::String& text)
{
    juce::String encoded;

    for (auto* p = text.toRawUTF8(); *p != 0; ++p)
    {
        const auto byte = static_cast<unsigned char>(*p);

        if (isAllowedInQuery(byte))
            encoded << static_cast<char>(byte);
        else
            encoded << "%"
                    << juce::String::toHexString(static_cast<int>(byte)).paddedLeft('0', 2).toUpperCase();
    }

    return encoded;
}
