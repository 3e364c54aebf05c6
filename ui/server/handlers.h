#pragma once

#include "http_message.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace varelon::server
{
/** A route's handler: the request and the decoded `{name}` segment of its path (empty when the route
    has none). Called on the connection's thread; handlers share nothing but the file system.
*/
using RouteHandler = std::function<Response(Request&, const std::string& name)>;

/** GET: the names of the files below `folder` whose extension is the query parameter "ext", as a JSON
    array and a line feed; a failed walk gives the error answer. Walks the tree on every request.
*/
RouteHandler FileListHandler(std::string folder);

/** GET: the absolute path of `name` in `folder` as plain text; the file need not exist. */
RouteHandler FilePathHandler(std::string folder);

/** GET or HEAD: the file `name` in `folder`, with conditional and byte-range requests. */
RouteHandler ReadFileHandler(std::string folder);

/** POST: stores the request body, streamed, as the file `name` in `folder`. The body goes to a hidden
    temporary file that is renamed over the target only when complete, so a failed or interrupted upload
    keeps the old content and concurrent saves of one name never interleave.
*/
RouteHandler SaveFileHandler(std::string folder);

/** DELETE: removes the file, link or empty folder `name` in `folder`. */
RouteHandler DeleteFileHandler(std::string folder);

/** GET: logs the query parameter "ext" and hands it to "xdg-open" as its only argument (no shell). A
    value starting with "-" is logged but not passed on, so it can never be taken for an option. Waits at
    most `waitLimit` for the command: when it ends in time, a failed exit is answered with the error
    answer; when it runs on (a browser in the foreground), the answer is a success and the command is
    left to the system, so nothing of the server waits for it once the request is answered. At most
    `mostWaiting` requests of this handler wait at once; beyond them the command is not started and the
    answer is a success at once, as for one that runs on.
*/
RouteHandler OpenBrowser(std::chrono::milliseconds waitLimit = std::chrono::seconds(2),
                         std::size_t mostWaiting = 8);

/** The file `name` in `folder`, or a 400 answer when the name is "", ".", ".." or holds a NUL or "/".
    Any thread; allocates.
*/
struct NamedFile
{
    std::string path;
    std::optional<Response> refusal;
};
NamedFile fileInFolder(const std::string& folder, const std::string& name);
} // namespace varelon::server
