#include "server.h"

#include "access_log.h"
#include "cross_origin.h"
#include "file_serving.h"
#include "handlers.h"
#include "http_service.h"
#include "log_line.h"
#include "paths.h"
#include "recovery.h"
#include "router.h"

namespace varelon::server
{
namespace
{
constexpr auto stopDeadline = std::chrono::seconds(5);

Handler staticFiles(std::string publicFolder)
{
    return [publicFolder = std::move(publicFolder)](Request& request)
    {
        if (publicFolder.empty() || request.path.find('\0') != std::string::npos)
            return errorResponse(http::status::not_found, "404 page not found");
        return serveFile(request, publicFolder + cleanPath("/" + request.path), CanonicalRedirects::on);
    };
}

void addFolderRoutes(Router& router, const std::string& kind, const std::string& folder)
{
    const auto base = "/api/fs/" + kind;
    router.addRoute(base, {http::verb::get}, FileListHandler(folder));
    router.addRoute(base + "/{name}/path", {http::verb::get}, FilePathHandler(folder));
    router.addRoute(base + "/{name}", {http::verb::get, http::verb::head}, ReadFileHandler(folder));
    router.addRoute(base + "/{name}", {http::verb::post}, SaveFileHandler(folder));
    router.addRoute(base + "/{name}", {http::verb::delete_}, DeleteFileHandler(folder));
}

Handler buildHandler(const Config& config, const std::string& publicFolder, unsigned short port)
{
    Router router;
    addFolderRoutes(router, "models", config.ModelDir);
    addFolderRoutes(router, "presets", config.PresetDir);
    router.addRoute("/api/open", {http::verb::get}, OpenBrowser());
    router.setFallback(staticFiles(publicFolder));

    auto logged = accessLogLayer(std::move(router));
    auto recovered = recoveryLayer(std::move(logged));
    return crossOriginLayer(std::move(recovered), {port, developmentHostFromEnvironment()});
}
} // namespace

Server::Server() = default;
Server::~Server() = default;

std::string Server::Load(const std::string& publicFolder)
{
    publicDir = publicFolder;
    config = std::make_unique<Config>();
    if (auto error = config->PrepareModelDir(); !error.empty())
        return error;
    if (auto error = config->PreparePresetDir(); !error.empty())
        return error;
    writeErrorLine(config->describe());
    return {};
}

std::int64_t Server::Start(std::int64_t port)
{
    // Without both folders the file API would work relative to the current directory.
    if (config == nullptr || config->ModelDir.empty() || config->PresetDir.empty())
        return -1;

    auto service = std::make_shared<HttpService>();
    if (!service->listen(port).empty())
    {
        server.reset(); // a service started before keeps serving, out of reach, as documented
        return -1;
    }
    service->serve(buildHandler(*config, publicDir, service->port()));
    server = std::move(service);
    return server->port();
}

std::string Server::Stop()
{
    if (server == nullptr)
        return {};
    return server->stop(stopDeadline) ? std::string() : "server did not stop within 5 seconds";
}
} // namespace varelon::server
