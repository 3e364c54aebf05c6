#include "bench_fixture.h"

namespace varelon::bench
{
std::vector<Figure> measureLargeTransfers(const ServerProcess& varelon, const ServerProcess& nginx)
{
    const auto download = std::string("/api/fs/models/") + largeFileName;
    const std::string upload = "/api/fs/models/uploaded.bin";

    std::vector<Figure> figures;
    figures.push_back({"download 512 MiB", "MiB/s", downloadMiBPerSecond(varelon.port, download),
                       downloadMiBPerSecond(nginx.port, download)});
    // Ours saves with POST (and syncs the file before renaming it into place); nginx with WebDAV PUT.
    figures.push_back({"upload 512 MiB", "MiB/s", uploadMiBPerSecond(varelon.port, "POST", upload),
                       uploadMiBPerSecond(nginx.port, "PUT", upload)});
    figures.push_back({"peak resident memory", "MiB", varelon.peakResidentMiB(), nginx.peakResidentMiB()});
    return figures;
}
} // namespace varelon::bench
