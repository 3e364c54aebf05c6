/*
 * Chooses a Content-Type for a file, by its extension or else by sniffing at most its first 512
 * bytes. detectContentType tests in order: an HTML tag after leading blanks, an XML declaration,
 * fixed byte signatures at offset 0, two RIFF forms, and finally whether any control byte marks
 * the data as binary. contentTypeForExtension returns empty text for an unknown extension, leaving
 * the choice to the caller.
 */
#include "content_type.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace varelon::server
{
namespace
{
struct ExtensionType
{
    const char* extension;
    const char* type;
};

// The types a web UI is made of, and the audio and archive files it may link to.
constexpr ExtensionType extensionTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

struct Signature
{
    const char* bytes;
    std::size_t length;
    const char* type;
};

// The length is sizeof less the terminating zero, so signatures that contain zero bytes still
// compare their full length through memcmp, where strlen would stop early.
#define SIGNATURE(literal, type)                                                                             \
    {                                                                                                        \
        literal, sizeof(literal) - 1, type                                                                   \
    }
// Compared from offset 0 with no blanks skipped; the first entry that matches wins.
constexpr Signature exactSignatures[] = {
    SIGNATURE("%PDF-", "application/pdf"),
    SIGNATURE("%!PS-Adobe-", "application/postscript"),
    SIGNATURE("\xFE\xFF", "text/plain; charset=utf-16be"),
    SIGNATURE("\xFF\xFE", "text/plain; charset=utf-16le"),
    SIGNATURE("\xEF\xBB\xBF", "text/plain; charset=utf-8"),
    SIGNATURE("\x00\x00\x01\x00", "image/x-icon"),
    SIGNATURE("\x00\x00\x02\x00", "image/x-icon"),
    SIGNATURE("BM", "image/bmp"),
    SIGNATURE("GIF87a", "image/gif"),
    SIGNATURE("GIF89a", "image/gif"),
    SIGNATURE("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    SIGNATURE("\xFF\xD8\xFF", "image/jpeg"),
    SIGNATURE("ID3", "audio/mpeg"),
    SIGNATURE("OggS\x00", "application/ogg"),
    SIGNATURE("wOFF", "font/woff"),
    SIGNATURE("wOF2", "font/woff2"),
    SIGNATURE("\x1F\x8B\x08", "application/x-gzip"),
    SIGNATURE("PK\x03\x04", "application/zip"),
    SIGNATURE("\x00\x61\x73\x6D", "application/wasm"),
};
#undef SIGNATURE

// Tags that mark HTML when followed by a blank or ">", matched without regard to case.
constexpr const char* htmlTags[] = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

bool isBlank(unsigned char c)
{
    // Vertical tab is not a blank here, so it does not count as leading white space before a tag.
    return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

bool startsWith(const std::string& data, std::size_t offset, const char* bytes, std::size_t length)
{
    return data.size() >= offset + length && std::memcmp(data.data() + offset, bytes, length) == 0;
}

bool startsWithHtmlTag(const std::string& data, std::size_t offset)
{
    for (const auto* tag : htmlTags)
    {
        const auto length = std::strlen(tag);
        // A byte must follow the tag, so "<HTML" as the very last bytes of the data is not HTML.
        if (data.size() <= offset + length)
            continue;
        bool same = true;
        for (std::size_t k = 0; k < length && same; ++k)
            same = std::toupper(static_cast<unsigned char>(data[offset + k])) == tag[k];
        const auto next = static_cast<unsigned char>(data[offset + length]);
        if (same && (next == ' ' || next == '>'))
            return true;
    }
    return false;
}

bool isBinaryByte(unsigned char c)
{
    // Control bytes other than tab, line feed, form feed, carriage return and escape mark the data
    // as binary.
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}
} // namespace

std::string contentTypeForExtension(const std::string& extension)
{
    // Lower-cased so ".PNG" finds ".png"; the extension must include its dot.
    std::string lower = extension;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& entry : extensionTypes)
        if (lower == entry.extension)
            return entry.type;
    return {};
}

std::string detectContentType(const std::string& firstBytes)
{
    // Input shorter than 512 bytes is used whole.
    const auto data = firstBytes.substr(0, 512);

    std::size_t firstNonBlank = 0;
    while (firstNonBlank < data.size() && isBlank(static_cast<unsigned char>(data[firstNonBlank])))
        ++firstNonBlank;
    // Markup is recognised after leading blanks; the signatures below are not.
    if (startsWithHtmlTag(data, firstNonBlank))
        return "text/html; charset=utf-8";
    if (startsWith(data, firstNonBlank, "<?xml", 5))
        return "text/xml; charset=utf-8";

    for (const auto& signature : exactSignatures)
        if (startsWith(data, 0, signature.bytes, signature.length))
            return signature.type;
    // startsWith checks the size first, so a file shorter than 14 bytes fails here without reading
    // past its end.
    if (startsWith(data, 0, "RIFF", 4) && startsWith(data, 8, "WEBPVP", 6))
        return "image/webp";
    if (startsWith(data, 0, "RIFF", 4) && startsWith(data, 8, "WAVE", 4))
        return "audio/wave";

    // No binary byte means text, so empty input is typed "text/plain; charset=utf-8".
    const bool binary = std::any_of(data.begin(), data.end(),
                                    [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); });
    return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}
} // namespace varelon::server
