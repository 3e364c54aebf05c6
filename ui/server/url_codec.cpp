/*
 * Splits request targets into a decoded path, a raw query and an absolute-form user name,
 * percent-encodes paths for headers, and finds query values. percentDecode serves all of them,
 * with "+" left alone for paths and user names and read as a blank in query pairs; one malformed
 * escape makes the whole piece fail.
 */
#include "url_codec.h"

#include "text_items.h"

#include <cctype>
#include <strings.h>

namespace varelon::server
{
namespace
{
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(const std::string& text, bool plusIsBlank)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%')
        {
            // An escape needs two more bytes: for "a%4" (size 3) the "%" is at 1 and 1 + 2 >= 3,
            // so the text is refused before reading past its end.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        }
        else
        {
            decoded += (plusIsBlank && text[i] == '+') ? ' ' : text[i];
        }
    }
    return decoded;
}

bool startsWithNoCase(const std::string& text, const char* prefix)
{
    const auto length = std::char_traits<char>::length(prefix);
    return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

bool isUnreservedInPath(unsigned char c)
{
    if (std::isalnum(c))
        return true;
    switch (c)
    {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
        return true;
    default:
        return false;
    }
}
} // namespace

std::optional<RequestTarget> parseRequestTarget(const std::string& target)
{
    RequestTarget parsed;
    std::string rest = target;

    if (target == "*")
    {
        parsed.path = "*";
        return parsed;
    }
    if (startsWithNoCase(target, "http://") || startsWithNoCase(target, "https://"))
    {
        // The prefix check guarantees a "//", so the authority starts right after it and ends at
        // the first "/" or "?", or at the end of the target.
        const auto authorityStart = target.find("//") + 2;
        auto authorityEnd = target.find_first_of("/?", authorityStart);
        if (authorityEnd == std::string::npos)
            authorityEnd = target.size();
        const auto authority = target.substr(authorityStart, authorityEnd - authorityStart);
        // rfind takes the last "@", so any earlier "@" stays inside the user information; only the
        // part before its first ":" becomes the user name.
        if (const auto at = authority.rfind('@'); at != std::string::npos)
        {
            const auto userInfo = authority.substr(0, at);
            auto user = percentDecode(userInfo.substr(0, userInfo.find(':')), false);
            if (!user)
                return std::nullopt;
            parsed.userName = *user;
        }
        rest = target.substr(authorityEnd);
    }
    else if (target.empty() || target.front() != '/')
    {
        return std::nullopt;
    }

    // The split comes before decoding, so an encoded "%3F" in the path becomes part of the path
    // instead of starting the query.
    const auto question = rest.find('?');
    if (question != std::string::npos)
        parsed.rawQuery = rest.substr(question + 1);
    auto path = percentDecode(rest.substr(0, question), false);
    if (!path)
        return std::nullopt;
    parsed.path = *path;
    return parsed;
}

std::string escapePath(const std::string& path)
{
    static const char* digits = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : path)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreservedInPath(byte))
        {
            escaped += c;
        }
        else
        {
            escaped += '%';
            // Each other byte becomes three characters, high nibble first: a blank (32) gives
            // "%20".
            escaped += digits[byte >> 4];
            escaped += digits[byte & 15];
        }
    }
    return escaped;
}

std::string firstQueryValue(const std::string& rawQuery, const std::string& key)
{
    for (const auto& pair : splitOn(rawQuery, '&'))
    {
        if (pair.empty() || pair.find(';') != std::string::npos)
            continue;
        // A pair without "=" has an empty value, so "a&b=1" looked up with key "a" gives an empty
        // string, the same as an absent key.
        const auto equals = pair.find('=');
        const auto name = percentDecode(pair.substr(0, equals), true);
        const auto value = percentDecode(equals == std::string::npos ? "" : pair.substr(equals + 1), true);
        if (name && value && *name == key)
            return *value;
    }
    return {};
}
} // namespace varelon::server
