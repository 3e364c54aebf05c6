/*
 * Builds the whole server handler over temporary model, preset and public folders and calls it
 * directly with test requests, so no socket is involved. The tests cover redirects for unclean
 * paths, routing by path and method to the file API or to static files, static content types,
 * relative redirects and folder listings, refusal of anything but regular files, one access-log
 * line per routed request, and the allow-origin header on errors. Every helper uses the one
 * handler and the folders made in the constructor.
 */
#include "server_fixture.h"

#include "server/routes.h"

#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace varelon::server::test
{
namespace
{
/** The whole handler of a server over temporary folders, called without a socket. */
class Routes : public ::testing::Test
{
protected:
    // The config is filled in and the folders and files written before `makeServerHandler` is
    // built from it. The origin tests below use port 3000, the same value given here.
    Routes()
    {
        config.ModelDir = temp / "models";
        config.PresetDir = temp / "presets";
        makeFolder(config.ModelDir);
        makeFolder(config.PresetDir);
        makeFolder(temp / "public/assets");
        writeFile(temp / "public/index.html", "<html>page</html>");
        writeFile(temp / "public/assets/app.js", "let a;");
        handler = makeServerHandler(config, temp / "public", {3000, {}});
    }

    Response call(http::verb method, const std::string& target,
                  std::map<std::string, std::string> fields = {}, std::string body = {})
    {
        // Each call builds a fresh request; fields and body are moved in.
        TestRequest request(method, target, std::move(fields), std::move(body));
        return handler(request.request);
    }

    /** Calls and returns the standard output written meanwhile. */
    std::string logOf(http::verb method, const std::string& target,
                      std::map<std::string, std::string> fields = {})
    {
        ::testing::internal::CaptureStdout();
        // The response is dropped; only what was logged counts.
        call(method, target, std::move(fields));
        return ::testing::internal::GetCapturedStdout();
    }

    static unsigned status(const Response& response) { return static_cast<unsigned>(response.status); }
    static std::string location(const Response& response)
    {
        return std::string(response.headers[http::field::location]);
    }

    TemporaryFolder temp;
    Config config;
    Handler handler;
};

TEST_F(Routes, UncleanPathsAreRedirectedWithTheQueryKept)
{
    // Empty, "." and ".." segments are resolved, the query is kept, and "%20" stays encoded. For
    // example, "/api/fs/x/../models" loses "x/.." and becomes "/api/fs/models".
    const std::pair<const char*, const char*> cases[] = {
        {"//api/fs/models?ext=.pt", "/api/fs/models?ext=.pt"},
        {"/api/fs/./models?ext=.pt", "/api/fs/models?ext=.pt"},
        {"/api/fs/x/../models", "/api/fs/models"},
        {"/api/fs/models/..", "/api/fs"},
        {"/a%20b//c", "/a%20b/c"},
    };
    for (const auto& [target, expected] : cases)
    {
        const auto response = call(http::verb::get, target);
        EXPECT_EQ(status(response), 301u) << target;
        EXPECT_EQ(location(response), expected) << target;
        EXPECT_EQ(response.body.size(), 0u) << target;
    }
}

TEST_F(Routes, RequestsReachTheirHandlerByPathAndMethod)
{
    writeFile(config.PresetDir + "/a b.json", "{}");
    // The name is stored as "a b.json", listed decoded in a JSON array followed by a newline, and
    // fetched through its "%20" form.
    EXPECT_EQ(bodyText(call(http::verb::get, "/api/fs/presets?ext=.json")), "[\"a b.json\"]\n");
    EXPECT_EQ(bodyText(call(http::verb::get, "/api/fs/presets/a%20b.json")), "{}");
    // The path route answers with the file's full path under the model folder even though "x.pt"
    // was never written.
    EXPECT_EQ(bodyText(call(http::verb::get, "/api/fs/models/x.pt/path")), config.ModelDir + "/x.pt");
    EXPECT_EQ(status(call(http::verb::head, "/api/fs/presets/a%20b.json")), 200u);
    EXPECT_EQ(status(call(http::verb::post, "/api/fs/models/n.pt", {}, "data")), 200u);
    EXPECT_EQ(readFile(config.ModelDir + "/n.pt"), "data");
    EXPECT_EQ(status(call(http::verb::delete_, "/api/fs/models/n.pt")), 200u);

    // Other methods, a trailing "/" and an encoded "/" all fall through to the static files.
    for (const auto& [method, target] : std::initializer_list<std::pair<http::verb, const char*>>{
             {http::verb::put, "/api/fs/models/a.pt"},
             {http::verb::post, "/api/fs/models"},
             {http::verb::get, "/api/fs/models/"},
             {http::verb::get, "/api/fs/presets/a%2Fb.json"},
             {http::verb::head, "/api/fs/models"}})
    {
        // With no API route matching, each request reaches the static files, where nothing
        // matches, giving the plain-text 404.
        const auto response = call(method, target);
        EXPECT_EQ(status(response), 404u) << target;
        EXPECT_EQ(bodyText(response), "404 page not found\n") << target;
    }
}

TEST_F(Routes, StaticFilesServeThePublicFolder)
{
    // The query is ignored and "/" serves index.html.
    auto page = call(http::verb::get, "/?id=7&v=1.1.1");
    EXPECT_EQ(status(page), 200u);
    EXPECT_EQ(bodyText(page), "<html>page</html>");
    EXPECT_EQ(page.headers[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(call(http::verb::get, "/assets/app.js").headers[http::field::content_type],
              "text/javascript; charset=utf-8");

    // Redirects are relative: a folder gets its "/" and keeps the query, a file given a trailing
    // "/" goes up to "../app.js", and "/index.html" goes to "./".
    const std::pair<const char*, const char*> redirects[] = {
        {"/assets?q=1", "assets/?q=1"},
        {"/assets/app.js/", "../app.js"},
        {"/index.html", "./"},
    };
    for (const auto& [target, expected] : redirects)
    {
        const auto response = call(http::verb::get, target);
        EXPECT_EQ(status(response), 301u) << target;
        EXPECT_EQ(location(response), expected) << target;
    }

    // Sorted by name before folders get their "/"; every link relative, so "javascript:x" is no scheme.
    makeFolder(temp / "public/assets/a");
    // "a" sorts before "a.b" because names are compared before folders gain "/"; with the slash,
    // "a/" would follow "a.b" since "/" is 0x2F and "." is 0x2E.
    writeFile(temp / "public/assets/a.b", "");
    writeFile(temp / "public/assets/javascript:alert(1)", "");
    const auto listing = bodyText(call(http::verb::get, "/assets/"));
    EXPECT_EQ(listing, "<pre>\n"
                       "<a href=\"./a/\">a/</a>\n"
                       "<a href=\"./a.b\">a.b</a>\n"
                       "<a href=\"./app.js\">app.js</a>\n"
                       "<a href=\"./javascript:alert%281%29\">javascript:alert(1)</a>\n"
                       "</pre>\n");
    EXPECT_EQ(status(call(http::verb::get, "/missing.js")), 404u);
}

/** Makes something other than a regular file at a path. */
using OddEntryMaker = void (*)(const std::string& path);

void makeNamedPipe(const std::string& path)
{
    // ASSERT in a helper returns only from the helper; the gtest failure is still recorded.
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

void makeSocket(const std::string& path)
{
    // Binding creates a socket file at the path; closing the listener leaves that file behind.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-filled, so a shorter path keeps its terminating zero.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(listener);
}

void makeLinkToADevice(const std::string& path)
{
    // A link to a character device whose reads never end.
    ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
}

TEST_F(Routes, OnlyRegularFilesAreServedAndAnythingElseIsMissingAtOnce)
{
    // Each kind is made at every case's path in turn; the cases are then run against it and
    // removed.
    const std::pair<const char*, OddEntryMaker> kinds[] = {
        {"named pipe", makeNamedPipe}, {"socket", makeSocket}, {"link to a device", makeLinkToADevice}};
    makeFolder(temp / "public/folder");
    const std::string missing = "404 page not found\n";
    // An index page that is no file is as good as none: the folder is listed.
    const std::string listing = "<pre>\n<a href=\"./index.html\">index.html</a>\n</pre>\n";
    // The preset API with and without a Range header, a static file, and a folder whose index.html
    // is not a regular file and so is listed instead.
    const struct
    {
        std::string target;
        std::map<std::string, std::string> fields;
        std::string oddPath;
        unsigned status;
        std::string body;
    } cases[] = {
        {"/api/fs/presets/odd.json", {}, config.PresetDir + "/odd.json", 404u, missing},
        {"/api/fs/presets/odd.json", {{"Range", "bytes=0-9"}}, config.PresetDir + "/odd.json", 404u, missing},
        {"/odd.js", {}, temp / "public/odd.js", 404u, missing},
        {"/folder/", {}, temp / "public/folder/index.html", 200u, listing},
    };
    for (const auto& [kind, make] : kinds)
    {
        for (const auto& entry : cases)
        {
            // symlink_status sees the link itself, so a path already made is not made again; the
            // first two cases share one path.
            if (!std::filesystem::exists(std::filesystem::symlink_status(entry.oddPath)))
                make(entry.oddPath);
        }
        for (const auto& entry : cases)
        {
            // A call stuck in the open of a pipe is let go by a writer, so the test ends either way.
            auto answer = std::async(std::launch::async,
                                     [&] { return call(http::verb::get, entry.target, entry.fields); });
            const bool inTime = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            if (!inTime)
                ::close(::open(entry.oddPath.c_str(), O_WRONLY | O_NONBLOCK));
            const auto response = answer.get();
            EXPECT_TRUE(inTime) << kind << " " << entry.target;
            EXPECT_EQ(status(response), entry.status) << kind << " " << entry.target;
            EXPECT_EQ(bodyText(response), entry.body) << kind << " " << entry.target;
        }
        // Clearing the paths lets the next kind be made at the same places.
        for (const auto& entry : cases)
            std::filesystem::remove(entry.oddPath);
    }
}

TEST_F(Routes, EveryRoutedRequestLeavesOneAccessLogLine)
{
    const auto line = logOf(http::verb::get, "/api/fs/models?ext=.pt");
    EXPECT_NE(line.find("127.0.0.1 - - ["), std::string::npos) << line;
    // The 3 matches an empty listing in the form shown earlier, "[]" plus a newline.
    EXPECT_NE(line.find("] \"GET /api/fs/models?ext=.pt HTTP/1.1\" 200 3\n"), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

    // A redirect, a missing page and a missing model file each still log exactly one line.
    for (const char* target : {"//api/fs/models", "/missing", "/api/fs/models/x.pt"})
    {
        const auto log = logOf(http::verb::get, target);
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << target;
    }
    // OPTIONS requests, with or without preflight headers, and a GET from another origin leave no
    // line.
    EXPECT_EQ(logOf(http::verb::options, "/api/fs/models"), "");
    EXPECT_EQ(logOf(http::verb::options, "/x",
                    {{"Origin", "http://127.0.0.1:3000"}, {"Access-Control-Request-Method", "POST"}}),
              "");
    EXPECT_EQ(logOf(http::verb::get, "/", {{"Origin", "http://evil.example"}}), "");
    // HEAD logs a body size of 0.
    EXPECT_NE(logOf(http::verb::head, "/").find("\"HEAD / HTTP/1.1\" 200 0\n"), std::string::npos);
}

TEST_F(Routes, ErrorAnswersCarryTheAllowOriginHeader)
{
    // Even a 404 from the static files carries the allow-origin header when an Origin is sent.
    const auto response = call(http::verb::get, "/missing", {{"Origin", "http://127.0.0.1:3000"}});
    EXPECT_EQ(status(response), 404u);
    EXPECT_EQ(response.headers[http::field::access_control_allow_origin], "*");
}
} // namespace
} // namespace varelon::server::test
