#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

/** The wire protocol between WebViewComponent (the parent) and varelon-webview-helper.

    Both ends share one socketpair on the same machine, so integers travel in host byte order.
    A frame is an 8-byte header (message type, payload length, both uint32) and a payload made of
    fields, each a uint32 length and that many bytes. Every field is text (UTF-8) unless noted.
    This header needs only the standard library: the helper links no JUCE, the parent no GTK.
*/
namespace varelon::webview_protocol
{
enum class MessageType : std::uint32_t
{
    // Parent to helper.
    loadUrl = 1,        ///< url, then a header field name and its value per pair
    runScript,          ///< script text, run in the current page without waiting for a result
    stop,               ///< no fields
    goBack,             ///< no fields
    goForward,          ///< no fields
    reload,             ///< no fields
    navigationDecision, ///< decision id, "1" to allow or "0" to cancel
    filesChosen,        ///< request id, then one full path per field (none: the request is cancelled)
    quit,               ///< no fields; the helper leaves its main loop

    // Helper to parent.
    decideNavigation = 100, ///< decision id, url; the helper holds the navigation until answered
    loadFinished,           ///< url of the page now shown
    loadFailed,             ///< description of the failure (cancelled loads are not reported)
    closeRequested,         ///< no fields; the page called window.close()
    newWindowRequested,     ///< url; the helper has already refused the new window
    scriptMessage,          ///< JSON text of an object posted to "juce"; every leaf is a string or null
    chooseFiles,            ///< request id, "1" when several files may be chosen, else "0"
};

/** The helper finds its end of the socket at this descriptor. */
constexpr int helperSocketDescriptor = 3;

/** Frames larger than this are a protocol error: the reader gives up on the peer. */
constexpr std::uint32_t maxPayloadBytes = 64u * 1024u * 1024u;

/** Any thread. Whether these fields fit in one frame; a sender refuses a message that does not,
    since the reader would give up on the whole stream.
*/
inline bool fitsInOneFrame(const std::vector<std::string>& fields)
{
    std::size_t payloadBytes = 0;

    for (const auto& field : fields)
        payloadBytes += sizeof(std::uint32_t) + field.size();

    return payloadBytes <= maxPayloadBytes;
}

/** The largest text that fits in a frame as its only field. */
constexpr std::size_t maxSingleFieldBytes = maxPayloadBytes - sizeof(std::uint32_t);

struct Frame
{
    MessageType type{};
    std::vector<std::string> fields;

    /** Any thread. The field at index, or empty text when the frame has fewer fields. */
    const std::string& field(std::size_t index) const
    {
        static const std::string none;
        return index < fields.size() ? fields[index] : none;
    }
};

/** Any thread; allocates. The bytes of one frame. */
inline std::string encodeFrame(MessageType type, const std::vector<std::string>& fields = {})
{
    const auto appendUint32 = [](std::string& out, std::uint32_t value)
    { out.append(reinterpret_cast<const char*>(&value), sizeof(value)); };

    std::string payload;
    for (const auto& field : fields)
    {
        appendUint32(payload, static_cast<std::uint32_t>(field.size()));
        payload += field;
    }

    std::string frame;
    appendUint32(frame, static_cast<std::uint32_t>(type));
    appendUint32(frame, static_cast<std::uint32_t>(payload.size()));
    return frame + payload;
}

/** Cuts a byte stream into frames. Any thread, one at a time; allocates. */
class FrameReader
{
public:
    /** Adds bytes as they arrive from the socket, in any split. */
    void append(const char* data, std::size_t size) { pending.append(data, size); }

    /** The next complete frame, or nothing until more bytes arrive or once the stream is malformed. */
    std::optional<Frame> next()
    {
        constexpr std::size_t headerBytes = 2 * sizeof(std::uint32_t);

        if (malformed || pending.size() < headerBytes)
            return std::nullopt;

        const auto type = readUint32(0);
        const auto payloadBytes = readUint32(sizeof(std::uint32_t));

        if (payloadBytes > maxPayloadBytes)
        {
            malformed = true;
            return std::nullopt;
        }

        if (pending.size() < headerBytes + payloadBytes)
            return std::nullopt;

        Frame frame{static_cast<MessageType>(type), {}};
        std::size_t position = headerBytes;
        const auto end = headerBytes + payloadBytes;

        while (position < end)
        {
            if (end - position < sizeof(std::uint32_t))
                return fail();

            const auto fieldBytes = readUint32(position);
            position += sizeof(std::uint32_t);

            if (fieldBytes > end - position)
                return fail();

            frame.fields.emplace_back(pending, position, fieldBytes);
            position += fieldBytes;
        }

        pending.erase(0, end);
        return frame;
    }

    /** True once a frame was malformed: nothing more can be read from this stream. */
    bool isMalformed() const { return malformed; }

private:
    std::uint32_t readUint32(std::size_t offset) const
    {
        std::uint32_t value;
        std::memcpy(&value, pending.data() + offset, sizeof(value));
        return value;
    }

    std::optional<Frame> fail()
    {
        malformed = true;
        return std::nullopt;
    }

    std::string pending;
    bool malformed = false;
};
} // namespace varelon::webview_protocol
