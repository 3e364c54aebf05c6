#pragma once

#include "config.h"

#include <cstdint>
#include <memory>
#include <string>

namespace varelon::server
{
class HttpService;

/** One UI file server: the public folder of the static web UI, the two file-API folders and the HTTP
    service of the latest Start. Control it from one thread at a time (the exported functions' caller).
    A service keeps serving after a newer Start or after this object is gone, until it is stopped.
*/
class Server
{
public:
    Server();
    ~Server();

    /** Keeps a copy of `publicFolder`, prepares the "models" and "presets" folders and writes the
        configuration line to standard error. Returns the error, empty on success.
        Control thread; touches the file system.
    */
    std::string Load(const std::string& publicFolder);

    /** Builds the routes and layers and serves them on `port` (-1 or 0: any free port) on loopback.
        Returns the bound port, or -1 when the listener cannot be opened or no Load succeeded.
        Control thread; binds sockets and starts the accept thread.
    */
    std::int64_t Start(std::int64_t port);

    /** Stops the latest service gracefully (see HttpService::stop), waiting at most 5 seconds for its
        requests, then closes what remains. Returns the error, empty on success or when there is nothing
        to stop. Control thread; may block for up to 6 seconds.
    */
    std::string Stop();

private:
    std::string publicDir;          ///< our own copy: connections may outlive the caller's bytes
    std::unique_ptr<Config> config; ///< created by Load
    /** The latest started service; shared with its own threads, which keep it alive until they end. */
    std::shared_ptr<HttpService> server;
};
} // namespace varelon::server
