/*
 * Tests the file handlers that read, save, delete, locate and redirect files inside one folder.
 * `call` builds a request under "/api/fs/models/" and passes the name separately, as the route's
 * captured part, so handlers receive the name already split out. The tests cover name checks,
 * content types and Last-Modified, conditional and range requests, folder redirects, saves that
 * replace a file as a whole while keeping its mode and links, and error texts that name the
 * failing call and path. Each test gets a fresh temporary folder, and handlers are rebuilt on
 * every call, so only the disk is shared between calls.
 */
#include "server_fixture.h"

#include "server/handlers.h"
#include "server/http_date.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace varelon::server::test
{
namespace
{
class FileApi : public ::testing::Test
{
protected:
    // `failure` goes to TestRequest with the body. The interrupted-save test passes "unexpected
    // EOF" here and expects that text back as the 500 body.
    Response call(const RouteHandler& handler, http::verb method, const std::string& name,
                  std::map<std::string, std::string> fields = {}, std::string body = {},
                  std::string failure = {})
    {
        TestRequest request(method, "/api/fs/models/" + name, std::move(fields), std::move(body),
                            std::move(failure));
        return handler(request.request, name);
    }

    Response read(const std::string& name, std::map<std::string, std::string> fields = {})
    {
        return call(ReadFileHandler(temp.path()), http::verb::get, name, std::move(fields));
    }

    Response save(const std::string& name, std::string body, std::string failure = {})
    {
        return call(SaveFileHandler(temp.path()), http::verb::post, name, {}, std::move(body),
                    std::move(failure));
    }

    Response remove(const std::string& name)
    {
        return call(DeleteFileHandler(temp.path()), http::verb::delete_, name);
    }

    static unsigned status(const Response& response) { return static_cast<unsigned>(response.status); }

    TemporaryFolder temp;
};

TEST_F(FileApi, PathNamesTheFileWhetherOrNotItExists)
{
    // The path is answered with 200 even though the file does not exist, and a name with a space
    // is joined to the folder as it stands.
    const auto response = call(FilePathHandler(temp.path()), http::verb::get, "not here.pt");
    EXPECT_EQ(status(response), 200u);
    EXPECT_EQ(bodyText(response), temp / "not here.pt");
}

TEST_F(FileApi, NamesThatLeaveTheFolderAreRefused)
{
    // Every name is tried against all four handlers, always with GET, so each 400 comes from the
    // name alone. The NUL case is built with an explicit length of 3 so the embedded zero byte
    // survives.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", std::string("a\0b", 3), "a/b"})
        for (const auto& handler : {FilePathHandler(temp.path()), ReadFileHandler(temp.path()),
                                    SaveFileHandler(temp.path()), DeleteFileHandler(temp.path())})
            EXPECT_EQ(status(call(handler, http::verb::get, name)), 400u) << name;
}

TEST_F(FileApi, ReadSendsTheFileWithTypeAndDate)
{
    writeFile(temp / "preset.json", R"({"a":1})");
    // A binary `.pt` file gets octet-stream while `.json` gets application/json, so the type
    // follows the extension.
    writeFile(temp / "model.pt", std::string("\x80\x02\x00", 3));

    auto response = read("preset.json");
    EXPECT_EQ(status(response), 200u);
    EXPECT_EQ(bodyText(response), R"({"a":1})");
    EXPECT_EQ(response.headers[http::field::content_type], "application/json");
    EXPECT_EQ(response.headers[http::field::accept_ranges], "bytes");
    // The expected Last-Modified is formatted from the same mtime the handler sees, at
    // whole-second resolution.
    struct stat info
    {
    };
    ::stat((temp / "preset.json").c_str(), &info);
    EXPECT_EQ(response.headers[http::field::last_modified], formatHttpDate(info.st_mtime));

    EXPECT_EQ(read("model.pt").headers[http::field::content_type], "application/octet-stream");
}

TEST_F(FileApi, ReadAnswersConditionalRequests)
{
    writeFile(temp / "a.json", "0123456789");
    struct stat info
    {
    };
    ::stat((temp / "a.json").c_str(), &info);
    const auto modified = formatHttpDate(info.st_mtime);
    // One minute before the file's time, so it counts as older.
    const auto earlier = formatHttpDate(info.st_mtime - 60);

    // If-None-Match takes precedence: with a non-matching tag, a current If-Modified-Since still
    // yields 200. If-Match with any tag fails with 412, but "*" passes. If-Range with an older
    // date or with an entity tag falls back to the whole file (200 instead of 206).
    const std::pair<std::map<std::string, std::string>, unsigned> cases[] = {
        {{{"If-Modified-Since", modified}}, 304},
        {{{"If-Modified-Since", earlier}}, 200},
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-None-Match", "\"tag\""}, {"If-Modified-Since", modified}}, 200},
        {{{"If-Match", "\"tag\""}}, 412},
        {{{"If-Match", "*"}}, 200},
        {{{"If-Unmodified-Since", earlier}}, 412},
        {{{"Range", "bytes=0-1"}, {"If-Range", modified}}, 206},
        {{{"Range", "bytes=0-1"}, {"If-Range", earlier}}, 200},
        {{{"Range", "bytes=0-1"}, {"If-Range", "\"tag\""}}, 200},
    };
    for (const auto& [fields, expected] : cases)
        EXPECT_EQ(status(read("a.json", fields)), expected)
            << fields.begin()->first << ": " << fields.begin()->second;

    // A 304 has no body and no Content-Type but keeps Last-Modified.
    const auto notModified = read("a.json", {{"If-Modified-Since", modified}});
    EXPECT_EQ(notModified.body.size(), 0u);
    EXPECT_EQ(notModified.headers.count(http::field::content_type), 0u);
    EXPECT_EQ(notModified.headers[http::field::last_modified], modified);
}

TEST_F(FileApi, ReadAnswersByteRanges)
{
    writeFile(temp / "a.txt", "0123456789");

    // Ranges are inclusive, so 2-4 of "0123456789" is the 3 bytes "234", out of a total of 10.
    auto single = read("a.txt", {{"Range", "bytes=2-4"}});
    EXPECT_EQ(status(single), 206u);
    EXPECT_EQ(bodyText(single), "234");
    EXPECT_EQ(single.headers[http::field::content_range], "bytes 2-4/10");

    // "-2" is a suffix range meaning the last two bytes, 8-9. With two ranges the answer becomes
    // multipart, and the boundary is read from Content-Type to rebuild the expected body.
    auto multi = read("a.txt", {{"Range", "bytes=0-1,-2"}});
    EXPECT_EQ(status(multi), 206u);
    const std::string type(multi.headers[http::field::content_type]);
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.rfind(prefix, 0), 0u);
    const auto boundary = type.substr(prefix.size());
    EXPECT_EQ(bodyText(multi),
              "--" + boundary +
                  "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8"
                  "\r\n\r\n01\r\n--" +
                  boundary +
                  "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8"
                  "\r\n\r\n89\r\n--" +
                  boundary + "--\r\n");
    // The body's size must match the text actually produced.
    EXPECT_EQ(multi.body.size(), bodyText(multi).size());

    auto outside = read("a.txt", {{"Range", "bytes=10-"}});
    EXPECT_EQ(status(outside), 416u);
    EXPECT_EQ(outside.headers[http::field::content_range], "bytes */10");
    EXPECT_EQ(bodyText(outside), "invalid range: failed to overlap\n");
    EXPECT_EQ(status(read("a.txt", {{"Range", "bytes=4-2"}})), 416u);
}

TEST_F(FileApi, ReadRedirectsFoldersAndIndexPages)
{
    makeFolder(temp / "sub");
    // A folder named without a trailing slash is redirected to "sub/" and keeps its query. A
    // direct request for index.html is redirected to "./".
    TestRequest folder(http::verb::get, "/api/fs/models/sub?x=1");
    auto response = ReadFileHandler(temp.path())(folder.request, "sub");
    EXPECT_EQ(status(response), 301u);
    EXPECT_EQ(response.headers[http::field::location], "sub/?x=1");

    writeFile(temp / "index.html", "<p>");
    TestRequest index(http::verb::get, "/api/fs/models/index.html");
    response = ReadFileHandler(temp.path())(index.request, "index.html");
    EXPECT_EQ(status(response), 301u);
    EXPECT_EQ(response.headers[http::field::location], "./");
}

TEST_F(FileApi, ReadErrorsHaveFixedTexts)
{
    auto missing = read("missing.pt");
    EXPECT_EQ(status(missing), 404u);
    EXPECT_EQ(bodyText(missing), "404 page not found\n");
    EXPECT_EQ(missing.headers["X-Content-Type-Options"], "nosniff");

    // chmod 0 does not stop root from reading, so the 403 case cannot happen there.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    writeFile(temp / "secret.pt", "x");
    ::chmod((temp / "secret.pt").c_str(), 0);
    auto forbidden = read("secret.pt");
    EXPECT_EQ(status(forbidden), 403u);
    EXPECT_EQ(bodyText(forbidden), "403 Forbidden\n");
}

TEST_F(FileApi, SaveStoresTheBodyAndReplacesOldContent)
{
    // An empty body still creates an empty file.
    EXPECT_EQ(status(save("empty.json", "")), 200u);
    EXPECT_EQ(readFile(temp / "empty.json"), "");

    // A shorter second save must leave no trace of the longer first content, and a successful save
    // answers with an empty body.
    EXPECT_EQ(status(save("p.json", "a long first content")), 200u);
    const auto response = save("p.json", "short");
    EXPECT_EQ(status(response), 200u);
    EXPECT_EQ(response.body.size(), 0u);
    EXPECT_EQ(readFile(temp / "p.json"), "short");
}

TEST_F(FileApi, AnInterruptedSaveKeepsTheOldContentAndLeavesNoTemporaryFile)
{
    writeFile(temp / "p.json", "old");
    // The body read fails part-way, so the handler answers 500 with the failure text. The old
    // content remains, and the folder holds only p.json, so the partial temporary file was
    // removed.
    const auto response = save("p.json", "new but cut", "unexpected EOF");
    EXPECT_EQ(status(response), 500u);
    EXPECT_EQ(bodyText(response), "unexpected EOF\n");
    EXPECT_EQ(readFile(temp / "p.json"), "old");
    const auto entries = std::distance(std::filesystem::directory_iterator(temp.path()),
                                       std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 1);
}

TEST_F(FileApi, SaveKeepsPermissionsAndWritesThroughLinks)
{
    writeFile(temp / "p.json", "old");
    ::chmod((temp / "p.json").c_str(), 0640);
    makeFolder(temp / "real");
    writeFile(temp / "real/target.pt", "old");
    ASSERT_EQ(::symlink((temp / "real/target.pt").c_str(), (temp / "link.pt").c_str()), 0);

    EXPECT_EQ(status(save("p.json", "new")), 200u);
    EXPECT_EQ(status(save("link.pt", "new")), 200u);

    struct stat info
    {
    };
    ::stat((temp / "p.json").c_str(), &info);
    // Replacing the content keeps mode 0640, and saving through a symlink leaves the link in place
    // and writes its target.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    ::lstat((temp / "link.pt").c_str(), &info);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(readFile(temp / "real/target.pt"), "new");
}

TEST_F(FileApi, SaveFailuresNameTheCall)
{
    makeFolder(temp / "sub");
    // Opening a folder for writing fails, and the text names the call and the full path in plain
    // text.
    auto response = save("sub", "x");
    EXPECT_EQ(status(response), 500u);
    EXPECT_EQ(bodyText(response), "open " + (temp / "sub") + ": is a directory\n");
    EXPECT_EQ(response.headers[http::field::content_type], "text/plain; charset=utf-8");

    TestRequest post(http::verb::post, "/api/fs/models/a.pt", {}, "x");
    // When the handler's folder itself is missing, the error names the full file path.
    response = SaveFileHandler(temp / "missing")(post.request, "a.pt");
    EXPECT_EQ(bodyText(response), "open " + (temp / "missing/a.pt") + ": no such file or directory\n");
}

TEST_F(FileApi, DeleteRemovesFilesLinksAndEmptyFolders)
{
    writeFile(temp / "a.pt", "");
    makeFolder(temp / "empty");
    makeFolder(temp / "full");
    writeFile(temp / "full/x", "");

    EXPECT_EQ(status(remove("a.pt")), 200u);
    EXPECT_EQ(status(remove("empty")), 200u);

    // Deleting a.pt a second time fails with "no such file", and a folder with contents is not
    // removed.
    const std::pair<const char*, std::string> failures[] = {
        {"a.pt", "remove " + (temp / "a.pt") + ": no such file or directory\n"},
        {"full", "remove " + (temp / "full") + ": directory not empty\n"},
    };
    for (const auto& [name, expected] : failures)
    {
        const auto response = remove(name);
        EXPECT_EQ(status(response), 500u);
        EXPECT_EQ(bodyText(response), expected);
    }
}
} // namespace
} // namespace varelon::server::test
