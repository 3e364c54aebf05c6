/*
 * Tests the folder listing handler, which walks a folder and answers with a JSON array of matching
 * file names as plain text. The first "ext" query value is percent-decoded and compared byte for
 * byte against the end of each name from its last dot. Without "ext", only names with no extension
 * are listed. The walk goes depth first in byte order, does not follow links, and skips temporary
 * save files. Any file-system failure replaces the list with the failing call and a 500.
 */
#include "server_fixture.h"

#include "server/file_system.h"
#include "server/handlers.h"

#include <sys/stat.h>
#include <unistd.h>

namespace varelon::server::test
{
namespace
{
class FileList : public ::testing::Test
{
protected:
    // The handler is called with the name part "", and `status` is filled only when given.
    std::string list(const std::string& folder, const std::string& query, unsigned* status = nullptr)
    {
        TestRequest get(http::verb::get, "/api/fs/models" + query);
        const auto response = FileListHandler(folder)(get.request, "");
        if (status != nullptr)
            *status = static_cast<unsigned>(response.status);
        return bodyText(response);
    }

    TemporaryFolder temp;
};

TEST_F(FileList, MatchesExtensionsByteForByte)
{
    for (const char* name : {"a.pt", "b.PT", "noext", ".pt", "c.tar.pt", "d.", "e.ptx"})
        writeFile(temp / name, "x");

    // ".pt" itself counts as having the extension ".pt", and "d." has the extension ".". "?ext=pt"
    // finds nothing without the dot. In the last case only the first, decoded value ".pt" counts,
    // so e.ptx is not listed.
    const std::pair<const char*, const char*> cases[] = {
        {"?ext=.pt", "[\".pt\",\"a.pt\",\"c.tar.pt\"]\n"},
        {"?ext=.PT", "[\"b.PT\"]\n"},
        {"?ext=pt", "[]\n"},
        {"", "[\"noext\"]\n"},
        {"?ext=.", "[\"d.\"]\n"},
        {"?ext=%2Ept&ext=.ptx", "[\".pt\",\"a.pt\",\"c.tar.pt\"]\n"},
    };
    for (const auto& [query, expected] : cases)
    {
        unsigned status = 0;
        EXPECT_EQ(list(temp.path(), query, &status), expected) << query;
        EXPECT_EQ(status, 200u);
    }
}

TEST_F(FileList, WalksDepthFirstInByteOrderWithoutFollowingLinks)
{
    makeFolder(temp / "m/B");
    makeFolder(temp / "m/x.pt");
    makeFolder(temp / "elsewhere");
    writeFile(temp / "m/a.pt", "");
    writeFile(temp / "m/B/a.pt", "");
    writeFile(temp / "m/x.pt/a.pt", "");
    writeFile(temp / "m/x.pt/z.pt", "");
    writeFile(temp / "elsewhere/hidden.pt", "");
    ASSERT_EQ(::symlink((temp / "elsewhere").c_str(), (temp / "m/link.pt").c_str()), 0);
    ASSERT_EQ(::symlink("missing-target", (temp / "m/dangling.pt").c_str()), 0);
    // Half-written uploads are never offered.
    writeFile(temp / "m/.varelon-save-0123456789abcdef", "");

    // "B" sorts before "a.pt"; the folder x.pt is not listed, its files are; links are plain entries.
    EXPECT_EQ(list(temp / "m", "?ext=.pt"), R"(["a.pt","a.pt","dangling.pt","link.pt","a.pt","z.pt"])"
                                            "\n");
    // Following link.pt would reach hidden.pt, so its absence shows links are not entered.
    EXPECT_EQ(list(temp / "m", "?ext=.pt").find("hidden"), std::string::npos);
}

TEST_F(FileList, AFolderThatIsALinkIsNotEntered)
{
    makeFolder(temp / "real");
    writeFile(temp / "real/a.pt", "");
    ASSERT_EQ(::symlink((temp / "real").c_str(), (temp / "models").c_str()), 0);
    // A root that is itself a link is not walked. With no "ext" filter it lists its own name,
    // since "models" has no extension.
    EXPECT_EQ(list(temp / "models", "?ext=.pt"), "[]\n");
    EXPECT_EQ(list(temp / "models", ""), "[\"models\"]\n");
}

TEST_F(FileList, NamesAreEscapedForHtml)
{
    writeFile(temp / "<b>&.pt", "");
    EXPECT_EQ(list(temp.path(), "?ext=.pt"), "[\"\\u003cb\\u003e\\u0026.pt\"]\n");
}

TEST_F(FileList, FailuresAnswerWithTheCallAndNothingFound)
{
    unsigned status = 0;
    // A missing root fails at "lstat" with its full path, and the status is 500.
    EXPECT_EQ(list(temp / "missing", "?ext=.pt", &status),
              "lstat " + (temp / "missing") + ": no such file or directory\n");
    EXPECT_EQ(status, 500u);

    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every folder";
    makeFolder(temp / "m/locked");
    writeFile(temp / "m/a.pt", "");
    ASSERT_EQ(::chmod((temp / "m/locked").c_str(), 0), 0);
    // One unreadable subfolder fails the whole listing, so a.pt is not reported either.
    EXPECT_EQ(list(temp / "m", "?ext=.pt", &status), "open " + (temp / "m/locked") + ": permission denied\n");
    EXPECT_EQ(status, 500u);
}

TEST(FileListResponse, IsPlainTextWithAnEmptyArrayForAnEmptyFolder)
{
    TemporaryFolder temp;
    TestRequest get(http::verb::get, "/api/fs/models?ext=.pt");
    const auto response = FileListHandler(temp.path())(get.request, "");
    EXPECT_EQ(bodyText(response), "[]\n");
    // The body is JSON but is sent as text/plain.
    EXPECT_EQ(response.headers[http::field::content_type], "text/plain; charset=utf-8");
}
} // namespace
} // namespace varelon::server::test
