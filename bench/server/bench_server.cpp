// Compares the UI file server with Debian's nginx on loopback over the same models folder.
#include "bench_fixture.h"

#include <cstdio>
#include <exception>

int main()
{
    using namespace varelon::bench;
    try
    {
        std::printf("preparing %d files of %zu bytes and one of %llu MiB...\n", smallFileCount,
                    smallFileBytes, static_cast<unsigned long long>(largeFileBytes >> 20));
        std::fflush(stdout);
        const BenchFolders folders;
        // Both servers run in processes of their own, so their memory is measured alone.
        const auto varelon = startVarelonServer(folders);
        const auto nginx = startNginx(folders);

        auto figures = measureListAndSmallReads(varelon, nginx);
        for (auto& figure : measureLargeTransfers(varelon, nginx))
            figures.push_back(figure);

        std::printf("\n%-28s %-7s %12s %12s %8s\n", "scenario", "unit", "varelon", "nginx", "ratio");
        for (const auto& figure : figures)
            std::printf("%-28s %-7s %12.2f %12.2f %8.2f\n", figure.scenario.c_str(), figure.unit.c_str(),
                        figure.varelon, figure.nginx, figure.nginx > 0 ? figure.varelon / figure.nginx : 0.0);
        std::printf("(ratio = varelon / nginx)\n");
        return 0;
    }
    catch (const std::exception& failure)
    {
        std::fprintf(stderr, "bench_server: %s\n", failure.what());
        return 1;
    }
}
