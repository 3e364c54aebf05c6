#include "SavedStateText.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace
{
constexpr juce::uint32 stateMagic = 0x21324356; // "VC2!"
constexpr int headerBytes = 8;
// The processor's own state is a few hundred bytes, and a model path as long as the system allows, every
// character escaped, stays below this. The framework's parser grows its string one character per
// reference, so its time rises with the square of the text: at this size it stays in milliseconds.
constexpr size_t maxTextBytes = 64 * 1024;
// The processor's children carry two ("id" and "value").
constexpr int maxAttributesPerElement = 16;
constexpr int maxDecimalDigits = 7;
constexpr int maxHexDigits = 6;
constexpr std::uint32_t maxCodePoint = 0x10FFFF;

bool isSurrogate(std::uint32_t codePoint)
{
    return codePoint >= 0xD800 && codePoint <= 0xDFFF;
}

// The C0 and C1 controls and DEL: shown as they are, they can rewrite a terminal or a page.
bool isControlCharacter(std::uint32_t codePoint)
{
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

// Strict: no overlong forms, surrogates or code points above U+10FFFF, and no sequence cut short.
bool isValidUtf8(std::string_view text) noexcept
{
    size_t i = 0;
    while (i < text.size())
    {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        size_t extra = 0;
        std::uint32_t codePoint = 0, smallest = 0;
        if (lead >= 0xC2 && lead <= 0xDF)
            extra = 1, codePoint = lead & 0x1Fu, smallest = 0x80;
        else if (lead >= 0xE0 && lead <= 0xEF)
            extra = 2, codePoint = lead & 0x0Fu, smallest = 0x800;
        else if (lead >= 0xF0 && lead <= 0xF4)
            extra = 3, codePoint = lead & 0x07u, smallest = 0x10000;
        else
            return false;
        if (text.size() - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k)
        {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        if (codePoint < smallest || codePoint > maxCodePoint || isSurrogate(codePoint))
            return false;
        i += extra + 1;
    }
    return true;
}

bool isNameStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isNameChar(char c)
{
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A cursor over the text; every step moves forward or fails, so the scan ends after one pass.
class FlatXmlScanner
{
public:
    explicit FlatXmlScanner(std::string_view textToScan) : text(textToScan) {}

    bool document()
    {
        if (accept("<?xml") && !(attributes() && accept("?>")))
            return false;
        skipSpace();
        std::string_view root;
        if (!accept("<") || !name(root) || !attributes())
            return false;
        if (accept("/>"))
            return atEnd();
        if (!accept(">"))
            return false;
        for (;;)
        {
            skipSpace();
            std::string_view tag;
            if (accept("</"))
                return name(tag) && tag == root && endsTag() && atEnd();
            if (!accept("<") || !name(tag) || !attributes() || !accept("/>"))
                return false;
        }
    }

private:
    bool atEnd()
    {
        skipSpace();
        return pos == text.size();
    }

    bool endsTag()
    {
        skipSpace();
        return accept(">");
    }

    char peek() const { return pos < text.size() ? text[pos] : '\0'; }

    bool accept(std::string_view token)
    {
        if (text.substr(pos, token.size()) != token)
            return false;
        pos += token.size();
        return true;
    }

    void skipSpace()
    {
        while (isSpace(peek()))
            ++pos;
    }

    bool name(std::string_view& result)
    {
        const auto start = pos;
        if (!isNameStart(peek()))
            return false;
        while (isNameChar(peek()))
            ++pos;
        result = text.substr(start, pos - start);
        return true;
    }

    // Space-separated name="value" pairs up to whatever ends the tag, each name once: the framework
    // would keep both of a repeated name, and readers disagree on which one counts.
    bool attributes()
    {
        std::array<std::string_view, maxAttributesPerElement> names;
        for (auto named = names.begin();; ++named)
        {
            const auto before = pos;
            skipSpace();
            if (pos == before || !isNameStart(peek()))
                return true;
            std::string_view attributeName;
            if (named == names.end() || !name(attributeName) ||
                std::find(names.begin(), named, attributeName) != named || !accept("=\"") ||
                !attributeValue())
                return false;
            *named = attributeName;
        }
    }

    // Up to and including the closing quote.
    bool attributeValue()
    {
        for (;;)
        {
            const char c = peek();
            if (c == '"')
                return accept("\"");
            if (c == '&')
            {
                if (!reference())
                    return false;
                continue;
            }
            if (c == '<' || startsWithControlCharacter())
                return false; // also the end of the text, which peek() gives as 0
            ++pos;
        }
    }

    // The text is valid UTF-8 by now: U+0080 to U+009F are C2 80 to C2 9F.
    bool startsWithControlCharacter() const
    {
        const auto byte = static_cast<unsigned char>(peek());
        if (byte < 0x80)
            return isControlCharacter(byte);
        if (byte != 0xC2)
            return false;
        const auto next = static_cast<unsigned char>(text[pos + 1]);
        return next >= 0x80 && next <= 0x9F;
    }

    bool reference()
    {
        for (const auto* entity : {"&amp;", "&quot;", "&apos;", "&lt;", "&gt;"})
            if (accept(entity))
                return true;
        const bool hex = accept("&#x");
        if (!hex && !accept("&#"))
            return false;
        std::uint32_t codePoint = 0;
        int digits = 0;
        for (;; ++digits)
        {
            const int value =
                juce::CharacterFunctions::getHexDigitValue(static_cast<juce::juce_wchar>(peek()));
            if (value < 0 || (!hex && value > 9))
                break;
            if (digits == (hex ? maxHexDigits : maxDecimalDigits))
                return false;
            codePoint = codePoint * (hex ? 16u : 10u) + static_cast<std::uint32_t>(value);
            ++pos;
        }
        return digits > 0 && !isControlCharacter(codePoint) && codePoint <= maxCodePoint &&
               !isSurrogate(codePoint) && accept(";");
    }

    std::string_view text;
    size_t pos = 0;
};
} // namespace

std::string_view savedStateText(const void* data, int sizeInBytes) noexcept
{
    if (data == nullptr || sizeInBytes <= headerBytes)
        return {};
    const auto* bytes = static_cast<const char*>(data);
    if (juce::ByteOrder::littleEndianInt(bytes) != stateMagic)
        return {};
    const auto length = static_cast<std::int32_t>(juce::ByteOrder::littleEndianInt(bytes + 4));
    if (length <= 0)
        return {};
    const auto available = static_cast<size_t>(juce::jmin(sizeInBytes - headerBytes, length));
    const auto* text = bytes + headerBytes;
    const auto* zero = static_cast<const char*>(std::memchr(text, 0, available));
    return {text, zero != nullptr ? static_cast<size_t>(zero - text) : available};
}

bool isFlatStateXml(std::string_view text) noexcept
{
    return text.size() <= maxTextBytes && isValidUtf8(text) && FlatXmlScanner(text).document();
}
