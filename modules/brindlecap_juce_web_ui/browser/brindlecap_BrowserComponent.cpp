namespace brindlecap::BrowserIntegration
{
namespace
{
// Deeper than any message of the page; the helper refuses posted objects past the same depth.
constexpr int maxMessageDepth = 64;

// JUCE's JSON reader recurses once per level, so a page could overflow our stack with a long
// enough run of brackets: such text is malformed before it is read. Brackets inside strings
// do not count.
bool nestsDeeperThan(const juce::String& json, int maxDepth)
{
    auto depth = 0;
    auto inString = false;

    for (auto p = json.getCharPointer(); !p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (inString)
        {
            if (c == '\\' && !(p + 1).isEmpty())
                ++p;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if ((c == '{' || c == '[') && ++depth > maxDepth)
            return true;
        else if (c == '}' || c == ']')
            --depth;
    }

    return false;
}
} // namespace

BrowserComponent::BrowserComponent(juce::String host, juce::String portAndQuery)
{
    goToURL(pageAddressFor(host, portAndQuery));
}

juce::String BrowserComponent::pageAddressFor(const juce::String& host, const juce::String& portAndQuery)
{
    // Lets a developer point the editor at a page served elsewhere, such as a live-reloading server.
    const auto* devServerHost = std::getenv("VARELON_DEV_SERVER_IP");
    return "http://" + (devServerHost != nullptr ? juce::String::fromUTF8(devServerHost) : host) + ":" +
           portAndQuery;
}

bool BrowserComponent::pageAboutToLoad(const juce::String& newURL)
{
    if (!newURL.startsWith(messageUrlScheme))
        return true;

    if (onBrowserMessage)
    {
        const auto json = juce::URL::removeEscapeChars(newURL.substring(messageUrlScheme.length()));
        onBrowserMessage(nestsDeeperThan(json, maxMessageDepth) ? juce::var() : juce::JSON::parse(json));
    }

    return false;
}

void BrowserComponent::scriptMessageReceived(juce::var message)
{
    if (onBrowserMessage)
        onBrowserMessage(message);
}
} // namespace brindlecap::BrowserIntegration
