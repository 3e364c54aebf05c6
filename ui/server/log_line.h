#pragma once

#include <ctime>
#include <string>

namespace varelon::server
{
/** The prefix of every line the server writes to standard error: local "YYYY/MM/DD hh:mm:ss ".
    Any thread; allocates.
*/
std::string logPrefix(std::time_t when);

/** `text` with each control character (below 0x20, 0x7f, and U+0080 to U+009F as their two UTF-8 bytes)
    and each byte that is not part of well-formed UTF-8 written as "\xNN", so that a value from a client
    can never start a line of its own or send the terminal a command. Any thread; allocates.
*/
std::string escapeControlCharacters(const std::string& text);

/** Writes the prefix, the text with its control characters escaped and a line feed to standard error
    as one write. Any thread; allocates.
*/
void writeErrorLine(const std::string& text);

/** Writes one finished line to standard output and flushes it, so lines of concurrent
    connections never interleave and reach a pipe at once. Any thread; may block on the stream.
*/
void writeOutputLine(const std::string& line);
} // namespace varelon::server
