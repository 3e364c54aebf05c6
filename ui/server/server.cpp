#include "server.h"

#include "http_service.h"
#include "log_line.h"
#include "routes.h"

namespace varelon::server
{
namespace
{
constexpr auto stopDeadline = std::chrono::seconds(5);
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
    service->serve(
        makeServerHandler(*config, publicDir, {service->port(), developmentHostFromEnvironment()}));
    server = std::move(service);
    return server->port();
}

std::string Server::Stop()
{
    if (server == nullptr)
        return {};
    const bool stopped = server->stop(stopDeadline);
    server.reset(); // its threads have ended: this frees its last descriptors
    return stopped ? std::string() : "server did not stop within 5 seconds";
}
} // namespace varelon::server
