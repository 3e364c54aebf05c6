/*
 * Builds the server's request handler. A router takes the file API routes of the models and
 * presets folders, "/api/open", and a static-file fallback. Three layers then wrap it, and the
 * last one wrapped is the first to see each request.
 */
#include "routes.h"

#include "access_log.h"
#include "file_serving.h"
#include "handlers.h"
#include "paths.h"
#include "recovery.h"
#include "router.h"

namespace varelon::server
{
namespace
{
Handler staticFiles(std::string publicFolder)
{
    return [publicFolder = std::move(publicFolder)](Request& request)
    {
        // An empty public folder serves nothing. A NUL byte in the decoded path gets a 404 before
        // any file call sees it.
        if (publicFolder.empty() || request.path.find('\0') != std::string::npos)
            return errorResponse(http::status::not_found, "404 page not found");
        // "/" is prepended before cleaning, so ".." cannot climb out of the public folder: "../x"
        // becomes "/x".
        return serveFile(request, publicFolder + cleanPath("/" + request.path), CanonicalRedirects::on);
    };
}

void addFolderRoutes(Router& router, const std::string& kind, const std::string& folder)
{
    const auto base = "/api/fs/" + kind;
    router.addRoute(base, {http::verb::get}, FileListHandler(folder));
    // "{name}/path" has one more segment than "{name}", so it never competes with the routes
    // below. Those share one template and differ only in their methods.
    router.addRoute(base + "/{name}/path", {http::verb::get}, FilePathHandler(folder));
    router.addRoute(base + "/{name}", {http::verb::get, http::verb::head}, ReadFileHandler(folder));
    router.addRoute(base + "/{name}", {http::verb::post}, SaveFileHandler(folder));
    router.addRoute(base + "/{name}", {http::verb::delete_}, DeleteFileHandler(folder));
}
} // namespace

Handler makeServerHandler(const Config& config, const std::string& publicFolder, const OriginPolicy& policy)
{
    Router router;
    addFolderRoutes(router, "models", config.ModelDir);
    addFolderRoutes(router, "presets", config.PresetDir);
    router.addRoute("/api/open", {http::verb::get}, OpenBrowser());
    router.setFallback(staticFiles(publicFolder));

    // The access log sits directly around the router, inside recovery, so a request whose handler
    // throws is answered 500 by recovery.
    auto logged = accessLogLayer(std::move(router));
    auto recovered = recoveryLayer(std::move(logged));
    return crossOriginLayer(std::move(recovered), policy);
}
} // namespace varelon::server
