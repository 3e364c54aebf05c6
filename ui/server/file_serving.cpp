/*
 * Serves a file or folder path as an HTTP response. serveFile first applies the URL redirects,
 * then opens the path once through openFile. The descriptor is kept in a shared OpenFile that the
 * response body holds, so the bytes sent come from the same object whose type was checked. A
 * folder becomes its index.html or an HTML listing. A file goes through fileContent, which applies
 * conditional-request results, picks a content type and builds a whole, single-range or multipart
 * body of file ranges.
 */
#include "file_serving.h"

#include "byte_ranges.h"
#include "conditional_request.h"
#include "content_type.h"
#include "http_date.h"
#include "paths.h"
#include "url_codec.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace varelon::server
{
namespace
{
// Maps an open or fstat errno to the answer; anything not listed is a 500.
Response openErrorResponse(int errorNumber)
{
    // ENXIO or ENODEV: a socket, or a device node without its device; neither is a file to serve.
    if (errorNumber == ENOENT || errorNumber == ENOTDIR || errorNumber == ENXIO || errorNumber == ENODEV)
        return errorResponse(http::status::not_found, "404 page not found");
    if (errorNumber == EACCES || errorNumber == EPERM)
        return errorResponse(http::status::forbidden, "403 Forbidden");
    return errorResponse(http::status::internal_server_error, "500 Internal Server Error");
}

// A redirect relative to the request URL; the query goes along.
Response localRedirect(const Request& request, const std::string& relativeLocation)
{
    // E.g. "./" with query "a=1" gives "./?a=1"; an empty query adds no "?".
    return redirectResponse(relativeLocation + (request.rawQuery.empty() ? "" : "?" + request.rawQuery));
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// `file` is null exactly when `errorNumber` is nonzero; `status` is meaningful only when `file` is
// set.
struct OpenedFile
{
    std::shared_ptr<OpenFile> file;
    struct stat status
    {
    };
    int errorNumber = 0;
};

// Only regular files and folders are served; anything else counts as missing. The open does not block,
// so a named pipe cannot hold the thread until a writer comes, and the type is read from what was opened,
// so nothing swapped in after a check slips through.
OpenedFile openFile(const std::string& path)
{
    OpenedFile opened;
    // O_CLOEXEC keeps the descriptor out of child processes; O_NOCTTY keeps a terminal device from
    // becoming the controlling terminal.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0)
    {
        opened.errorNumber = errno;
        return opened;
    }
    // From here the shared OpenFile owns the descriptor, so the reset below closes it on every
    // failure path.
    opened.file = std::make_shared<OpenFile>(descriptor);
    if (::fstat(descriptor, &opened.status) != 0)
        opened.errorNumber = errno;
    else if (!S_ISREG(opened.status.st_mode) && !S_ISDIR(opened.status.st_mode))
        opened.errorNumber = ENOENT;
    // Reads of a regular file must wait for the disk, never fail with EAGAIN.
    else if (S_ISREG(opened.status.st_mode) && ::fcntl(descriptor, F_SETFL, 0) != 0)
        opened.errorNumber = errno;
    // Callers test `file`, not `errorNumber`, so the two must agree.
    if (opened.errorNumber != 0)
        opened.file.reset();
    return opened;
}

// Escapes the five characters that could end an attribute or start markup; everything else,
// including non-ASCII bytes, passes through.
std::string escapeHtml(const std::string& text)
{
    std::string escaped;
    for (const char c : text)
    {
        switch (c)
        {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&#34;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

void setLastModified(Response& response, std::time_t modified)
{
    // A zero or negative time gets no Last-Modified header at all.
    if (modified > 0)
        response.headers.set(http::field::last_modified, formatHttpDate(modified));
}

Response notModified(std::time_t modified)
{
    Response response;
    response.status = http::status::not_modified;
    setLastModified(response, modified);
    return response;
}

Response folderListing(const Request& request, const std::string& folderPath, std::time_t modified)
{
    // Listings also honour If-Modified-Since, compared with the folder's own modification time.
    if (isNotModifiedSince(request, modified))
        return notModified(modified);

    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folderPath.c_str()), closedir);
    if (dir == nullptr)
        return errorResponse(http::status::internal_server_error, "Error reading directory");

    std::vector<std::string> names;
    while (const auto* entry = readdir(dir.get()))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    // By name alone: the "/" that marks a folder must not change the order ("a/" after "a.b").
    std::sort(names.begin(), names.end());

    std::string html = "<pre>\n";
    for (auto name : names)
    {
        struct stat status
        {
        };
        // stat follows links, so a link to a folder also gets "/"; an entry whose stat fails is
        // shown as a file.
        if (::stat(joinPath(folderPath, name).c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            name += "/";
        // "./" keeps a name with a colon from being read as a URL scheme ("javascript:x").
        html += "<a href=\"./" + escapeHtml(escapePath(name)) + "\">" + escapeHtml(name) + "</a>\n";
    }
    html += "</pre>\n";

    Response response;
    setLastModified(response, modified);
    response.headers.set(http::field::content_type, "text/html; charset=utf-8");
    response.body.appendText(std::move(html));
    return response;
}

std::string contentTypeOf(const std::string& name, int descriptor)
{
    // A known extension decides alone; sniffing reads the file only when the extension is unknown.
    auto type = contentTypeForExtension(extensionOf(name));
    if (!type.empty())
        return type;
    std::string firstBytes(512, '\0');
    // pread at offset 0 leaves the file position alone; a failed read or empty file passes an
    // empty string on.
    const auto count = ::pread(descriptor, firstBytes.data(), firstBytes.size(), 0);
    firstBytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return detectContentType(firstBytes);
}

Response fileContent(const Request& request, const std::string& name, const OpenedFile& opened)
{
    // Only whole seconds count, matching the second-resolution HTTP dates compared against it.
    const std::time_t modified = opened.status.st_mtim.tv_sec;
    const auto size = static_cast<std::uint64_t>(opened.status.st_size);

    const auto conditions = evaluateConditionalRequest(request, modified);
    using Answer = ConditionalOutcome::Answer;
    // Not-modified is answered before a failed precondition, and neither answer carries a body.
    if (conditions.answer == Answer::notModified)
        return notModified(modified);

    Response response;
    setLastModified(response, modified);
    if (conditions.answer == Answer::preconditionFailed)
    {
        response.status = http::status::precondition_failed;
        return response;
    }

    const auto contentType = contentTypeOf(name, opened.file->descriptor);
    // The Range header is taken from the conditional evaluation, not from the request directly.
    const auto ranges = parseRangeHeader(conditions.rangeHeader, size);
    using Outcome = RangeRequest::Outcome;

    if (ranges.outcome == Outcome::invalid || ranges.outcome == Outcome::unsatisfiable)
    {
        const bool unsatisfiable = ranges.outcome == Outcome::unsatisfiable;
        auto refusal = errorResponse(http::status::range_not_satisfiable,
                                     unsatisfiable ? "invalid range: failed to overlap" : "invalid range");
        setLastModified(refusal, modified);
        if (unsatisfiable)
            refusal.headers.set(http::field::content_range, "bytes */" + std::to_string(size));
        return refusal;
    }

    // Accept-Ranges is sent only with content, never with 304, 412 or 416 answers.
    response.headers.set(http::field::accept_ranges, "bytes");
    if (ranges.outcome == Outcome::whole)
    {
        response.headers.set(http::field::content_type, contentType);
        // For an empty file no body part is added, though the body still keeps the file.
        response.body.appendFileRange(opened.file, 0, size);
    }
    else if (ranges.ranges.size() == 1)
    {
        const auto& range = ranges.ranges.front();
        response.status = http::status::partial_content;
        response.headers.set(http::field::content_type, contentType);
        response.headers.set(http::field::content_range, range.contentRange(size));
        response.body.appendFileRange(opened.file, range.start, range.length);
    }
    else
    {
        // Several ranges each get their own part header, numbered by `i`, and the body ends with
        // the closing boundary.
        const auto boundary = makeMultipartBoundary();
        response.status = http::status::partial_content;
        response.headers.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
        for (std::size_t i = 0; i < ranges.ranges.size(); ++i)
        {
            const auto& range = ranges.ranges[i];
            response.body.appendText(multipartPartHeader(boundary, i, range, contentType, size));
            response.body.appendFileRange(opened.file, range.start, range.length);
        }
        response.body.appendText(multipartClosing(boundary));
    }
    return response;
}
} // namespace

// Checked before anything is opened, so "/docs/index.html?x=1" goes to "./?x=1" whether or not the
// file exists.
Response serveFile(const Request& request, const std::string& filePath, CanonicalRedirects redirects)
{
    const auto& urlPath = request.path;
    if (endsWith(urlPath, "/index.html"))
        return localRedirect(request, "./");

    auto opened = openFile(filePath);
    if (!opened.file)
        return openErrorResponse(opened.errorNumber);

    const bool isFolder = S_ISDIR(opened.status.st_mode);
    const bool urlEndsWithSlash = !urlPath.empty() && urlPath.back() == '/';
    // "/docs" becomes "docs/", which resolves against the URL to "/docs/".
    if (isFolder && !urlEndsWithSlash)
        return localRedirect(request, escapePath(baseName(urlPath)) + "/");
    // "/a.txt/" becomes "../a.txt", i.e. "/a.txt".
    if (!isFolder && urlEndsWithSlash && redirects == CanonicalRedirects::on)
        return localRedirect(request, "../" + escapePath(baseName(urlPath)));

    auto name = baseName(filePath);
    if (isFolder)
    {
        const auto indexPath = joinPath(filePath, "index.html");
        auto index = openFile(indexPath);
        // An index that cannot be opened, or is itself a folder, falls back to the listing with
        // the folder's time.
        if (!index.file || S_ISDIR(index.status.st_mode))
            return folderListing(request, filePath, opened.status.st_mtim.tv_sec);
        // Replacing `opened` drops this function's hold on the folder's descriptor; the index's
        // type and times are used from here on.
        opened = std::move(index);
        name = "index.html";
    }
    return fileContent(request, name, opened);
}
} // namespace varelon::server
