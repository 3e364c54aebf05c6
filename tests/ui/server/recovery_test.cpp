/*
 * Checks two server layers and the access-log formatter. A handler that throws, wrapped by the
 * access-log layer and then by recovery, must give an empty 500, a single timestamped error line
 * on standard error and nothing on standard output. `commonLogLine` must write one line with the
 * host, user, bracketed time, quoted request line, status and body size. Newlines, C1 controls and
 * stray high bytes in the user name or target must come out as `\xNN` text.
 */
#include "server_fixture.h"

#include "server/access_log.h"
#include "server/recovery.h"

#include <algorithm>
#include <stdexcept>

namespace varelon::server::test
{
namespace
{
TEST(Recovery, AFailingHandlerBecomesAnEmpty500AndOneErrorLineWithoutAccessLog)
{
    // Recovery sits outside the access log, so the exception passes through the access-log layer;
    // the empty output below shows no access line is written for it.
    auto layered =
        recoveryLayer(accessLogLayer([](Request&) -> Response { throw std::runtime_error("boom"); }));
    TestRequest request(http::verb::get, "/x");

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto response = layered(request.request);
    const auto errors = ::testing::internal::GetCapturedStderr();
    const auto output = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(static_cast<unsigned>(response.status), 500u);
    EXPECT_EQ(response.body.size(), 0u);
    EXPECT_EQ(output, "");
    // "YYYY/MM/DD hh:mm:ss boom"
    ASSERT_EQ(errors.size(), 25u) << errors;
    // Offsets 4, 7 and 13 are the separators of the 19-character timestamp, and the message starts
    // at 20 after one space: 19 + 1 + 4 + 1 newline = 25.
    EXPECT_EQ(errors.substr(4, 1) + errors.substr(7, 1) + errors.substr(13, 1), "//:");
    EXPECT_EQ(errors.substr(20), "boom\n");
}

TEST(AccessLog, LineFollowsTheCommonLogFormat)
{
    TestRequest request(http::verb::post, "/api/fs/presets/a.json?x=1");
    request.request.remoteHost = "::1";
    request.request.userName = "ann";
    request.request.arrival = std::chrono::system_clock::from_time_t(784111777);
    Response response;
    response.status = http::status::created;
    response.body.appendText("12345");

    const auto line = commonLogLine(request.request, response.status, response.body.size());
    const std::string head = "::1 - ann [";
    ASSERT_EQ(line.rfind(head, 0), 0u);
    // "06/Nov/1994:08:49:37 +0000" in UTC; the hour and offset follow the local zone.
    EXPECT_EQ(line.substr(head.size() + 2, 10), "/Nov/1994:");
    // 201 is the created status and 5 the size of "12345".
    EXPECT_EQ(line.substr(line.find(']')), "] \"POST /api/fs/presets/a.json?x=1 HTTP/1.1\" 201 5\n");

    // The user name of an absolute-form target arrives percent-decoded: it must not end the line.
    request.request.userName = "ann\n127.0.0.1 - - [forged";
    const auto escaped = commonLogLine(request.request, response.status, response.body.size());
    EXPECT_EQ(escaped.rfind("::1 - ann\\x0a127.0.0.1 - - [forged [", 0), 0u) << escaped;
    // Only the line's own final newline remains.
    EXPECT_EQ(std::count(escaped.begin(), escaped.end(), '\n'), 1);

    // Nor may it, or the target, send the terminal a command: C1 controls and raw bytes are escaped.
    request.request.userName = "ann\xc2\x9b"
                               "2J";
    request.request.header.target("/api/fs/models/\x9b"
                                  "2J.pt");
    const auto withC1 = commonLogLine(request.request, response.status, response.body.size());
    // The two-byte encoding of U+009B and the lone byte 0x9b are both escaped byte by byte, while
    // the following "2J" passes as is.
    EXPECT_EQ(withC1.rfind("::1 - ann\\xc2\\x9b2J [", 0), 0u) << withC1;
    EXPECT_NE(withC1.find("\"POST /api/fs/models/\\x9b2J.pt HTTP/1.1\""), std::string::npos) << withC1;
}
} // namespace
} // namespace varelon::server::test
