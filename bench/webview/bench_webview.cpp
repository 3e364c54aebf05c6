// bench_webview: what an idle web view costs. Run under a display (xvfb-run -a). Prints the CPU
// time that the application and the helper (with WebKit's processes below it) use while a loaded
// page sits idle, next to the application's own cost with an empty window.

#include "LoopbackPageServer.h"
#include "WebViewComponent.h"
#include "WebViewTestSupport.h"

#include <cstdio>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

namespace
{
constexpr int idleMilliseconds = 3000;
constexpr int settleMilliseconds = 1000;

double ownCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// A process with all its descendants.
double processTreeCpuSeconds(int pid)
{
    const auto proc = juce::File("/proc/" + juce::String(pid));
    const auto fields = juce::StringArray::fromTokens(
        proc.getChildFile("stat").loadFileAsString().fromLastOccurrenceOf(")", false, false), false);
    auto seconds = (double)(fields[12].getLargeIntValue() + fields[13].getLargeIntValue()) // utime, stime
                   / (double)sysconf(_SC_CLK_TCK);

    for (const auto& task : proc.getChildFile("task").findChildFiles(juce::File::findDirectories, false))
        for (const auto& child :
             juce::StringArray::fromTokens(task.getChildFile("children").loadFileAsString(), false))
            seconds += processTreeCpuSeconds(child.getIntValue());

    return seconds;
}

// The message loop's own cost while nothing happens in it.
double ownCpuWhileIdle()
{
    const auto before = ownCpuSeconds();
    pumpFor(idleMilliseconds);
    return ownCpuSeconds() - before;
}

struct PageLoaded : WebViewComponent
{
    void pageFinishedLoading(const juce::String&) override { finished = true; }
    bool finished = false;
};
} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;
    webview_test::ignoreXErrorsAsTheApplicationDoes();

    double emptyWindow = 0;
    {
        juce::Component empty;
        webview_test::TestWindow window(empty);
        pumpFor(settleMilliseconds);
        emptyWindow = ownCpuWhileIdle();
    }

    LoopbackPageServer server{{{"/", "<!doctype html><html><body><p>idle</p></body></html>"}}};
    PageLoaded view;
    view.goToURL(server.urlFor("/"));
    webview_test::TestWindow window(view);

    if (!pumpUntil([&] { return view.finished; }) || webview_test::helperProcesses().size() != 1)
    {
        std::fprintf(stderr, "the page never loaded\n");
        return 1;
    }

    pumpFor(settleMilliseconds);
    const auto helper = webview_test::helperProcesses().front();
    const auto helperBefore = processTreeCpuSeconds(helper);
    const auto application = ownCpuWhileIdle();
    const auto helperUsed = processTreeCpuSeconds(helper) - helperBefore;

    std::printf("CPU seconds over %d ms of an idle page\n", idleMilliseconds);
    std::printf("%-40s %8s\n", "process", "seconds");
    std::printf("%-40s %8.3f\n", "application, empty window", emptyWindow);
    std::printf("%-40s %8.3f\n", "application, web view", application);
    std::printf("%-40s %8.3f\n", "helper and WebKit's processes", helperUsed);
    return 0;
}
