/*
 * Checks the cross-origin layer by wrapping an inner handler that records whether it ran and
 * always answers 404. Each table row is sent through `run`, which builds a fresh layer, so no
 * state carries over from one row to the next. The test then compares the status, whether the
 * inner handler was reached, and chosen answer fields. A 404 shows that the request got through to
 * the routes, while 200, 400, 403 and 405 are answers the layer makes on its own. The last test
 * covers the extra development host and how it is read from the environment.
 */
#include "server_fixture.h"

#include "server/cross_origin.h"

namespace varelon::server::test
{
namespace
{
// The layer is given this port as the server's own. Origins and referers must carry exactly this
// port, so ":9999" and ":43210" fail while ":4321" passes.
constexpr unsigned short port = 4321;

// One table case: a label for failure messages, the request to send, the expected status, whether
// the routes must run, and answer fields to check.
struct Row
{
    const char* what;
    http::verb method;
    std::map<std::string, std::string> fields;
    unsigned status;
    // False for every refusal and for every answer the layer gives itself, such as a preflight.
    bool innerRuns;
    std::map<std::string, std::string> answerFields; ///< "" means the field must be absent
};

// `innerRan` is cleared first and set only if the layer forwards the request, so a refused row
// leaves it false. The path is always "/x", and `developmentHost` defaults to none.
Response run(const Row& row, bool& innerRan, const std::string& developmentHost = {})
{
    innerRan = false;
    auto layer = crossOriginLayer(
        [&](Request&)
        {
            innerRan = true;
            // This fixed 404 is how passing rows are told apart from the layer's own answers.
            return errorResponse(http::status::not_found, "404 page not found");
        },
        {port, developmentHost});
    TestRequest request(row.method, "/x", row.fields);
    // Only an absent "Host" key gets the loopback default. A row that gives "Host" as "" keeps it
    // empty, which is how the "no host" case is refused.
    if (row.fields.count("Host") == 0)
        request.request.header.set(http::field::host, "127.0.0.1:4321");
    return layer(request.request);
}

// A refusal is an empty 403 that never reaches the routes; anything else passes through them.
template <std::size_t count> void expectRefusedOrPassedOn(const Row (&rows)[count])
{
    for (const auto& row : rows)
    {
        bool innerRan = false;
        const auto response = run(row, innerRan);
        EXPECT_EQ(static_cast<unsigned>(response.status), row.status) << row.what;
        EXPECT_EQ(innerRan, row.innerRuns) << row.what;
        // Only refusals are checked for an empty body, since rows that pass on carry the inner
        // handler's 404 text.
        if (row.status == 403)
        {
            EXPECT_EQ(response.body.size(), 0u) << row.what;
        }
    }
}

TEST(CrossOrigin, AllowedOriginsGetTheCorsBehaviour)
{
    // Built from `port`, so it is the one origin that counts as the server's own.
    const std::string own = "http://127.0.0.1:4321";
    // Requests without Origin pass with no Allow-Origin field, and an empty Origin counts as
    // absent. Preflights need a method (400 if missing), a method the layer accepts (TRACE gets
    // 405), and only known request headers (X-Secret gets 403). In the PUT row the header list is
    // trimmed, empty entries are skipped, names come back in their capitalised form and "accept"
    // is not echoed. A POST with no headers needs no Allow-Methods or Allow-Headers.
    const Row rows[] = {
        {"plain GET", http::verb::get, {}, 404, true, {{"Access-Control-Allow-Origin", ""}}},
        {"empty Origin", http::verb::get, {{"Origin", ""}}, 404, true, {{"Access-Control-Allow-Origin", ""}}},
        {"OPTIONS without Origin", http::verb::options, {}, 200, false, {}},
        {"GET with Origin",
         http::verb::get,
         {{"Origin", own}},
         404,
         true,
         {{"Access-Control-Allow-Origin", "*"}}},
        {"preflight without method", http::verb::options, {{"Origin", own}}, 400, false, {}},
        {"preflight with an empty method",
         http::verb::options,
         {{"Origin", own}, {"Access-Control-Request-Method", ""}},
         400,
         false,
         {}},
        {"preflight for TRACE",
         http::verb::options,
         {{"Origin", own}, {"Access-Control-Request-Method", "TRACE"}},
         405,
         false,
         {}},
        {"preflight for a foreign header",
         http::verb::options,
         {{"Origin", own},
          {"Access-Control-Request-Method", "GET"},
          {"Access-Control-Request-Headers", "X-Secret"}},
         403,
         false,
         {}},
        {"preflight for PUT with content-type",
         http::verb::options,
         {{"Origin", own},
          {"Access-Control-Request-Method", "PUT"},
          {"Access-Control-Request-Headers", " content-type , accept,,x-requested-with"}},
         200,
         false,
         {{"Access-Control-Allow-Methods", "PUT"},
          {"Access-Control-Allow-Headers", "Content-Type,X-Requested-With"},
          {"Access-Control-Allow-Origin", "*"}}},
        {"simple preflight",
         http::verb::options,
         {{"Origin", "http://localhost:4321"}, {"Access-Control-Request-Method", "POST"}},
         200,
         false,
         {{"Access-Control-Allow-Methods", ""}, {"Access-Control-Allow-Headers", ""}}},
        {"IPv6 origin", http::verb::get, {{"Origin", "http://[::1]:4321"}}, 404, true, {}},
    };
    for (const auto& row : rows)
    {
        bool innerRan = false;
        const auto response = run(row, innerRan);
        EXPECT_EQ(static_cast<unsigned>(response.status), row.status) << row.what;
        EXPECT_EQ(innerRan, row.innerRuns) << row.what;
        // An empty expected value means the field must be missing. Otherwise a missing field is
        // compared as "", which can never equal a non-empty expectation, so the check fails.
        for (const auto& [name, value] : row.answerFields)
        {
            const auto found = response.headers.find(name);
            if (value.empty())
                EXPECT_EQ(found, response.headers.end()) << row.what << ": " << name;
            else
                EXPECT_EQ(found == response.headers.end() ? "" : std::string(found->value()), value)
                    << row.what << ": " << name;
        }
    }
}

TEST(CrossOrigin, ForeignOriginsAndHostsAreRefusedBeforeAnythingRuns)
{
    const Row rows[] = {
        {"other site", http::verb::get, {{"Origin", "http://evil.example"}}, 403, false, {}},
        {"other port", http::verb::post, {{"Origin", "http://127.0.0.1:9999"}}, 403, false, {}},
        {"https scheme", http::verb::get, {{"Origin", "https://127.0.0.1:4321"}}, 403, false, {}},
        {"null origin", http::verb::get, {{"Origin", "null"}}, 403, false, {}},
        {"foreign preflight",
         http::verb::options,
         {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "DELETE"}},
         403,
         false,
         {}},
        {"rebound host name", http::verb::get, {{"Host", "evil.example:4321"}}, 403, false, {}},
        {"LAN address as host", http::verb::get, {{"Host", "192.168.1.2:4321"}}, 403, false, {}},
        {"no host", http::verb::get, {{"Host", ""}}, 403, false, {}},
        {"localhost host", http::verb::get, {{"Host", "LOCALHOST"}}, 404, true, {}},
        {"IPv6 loopback host", http::verb::get, {{"Host", "[::1]:4321"}}, 404, true, {}},
        {"127/8 host", http::verb::get, {{"Host", "127.0.0.2"}}, 404, true, {}},
    };
    expectRefusedOrPassedOn(rows);
}

TEST(CrossOrigin, RequestsThatABrowserSaysAnotherSiteSentAreRefused)
{
    // Images, no-cors fetches and navigations carry no "Origin"; "Sec-Fetch-Site" and "Referer" tell.
    const std::string ownPage = "http://127.0.0.1:4321/?id=7&v=1.1.1";
    const Row rows[] = {
        {"image with no referrer", http::verb::get, {{"Sec-Fetch-Site", "cross-site"}}, 403, false, {}},
        {"other port of localhost", http::verb::get, {{"Sec-Fetch-Site", "same-site"}}, 403, false, {}},
        {"navigation from a foreign page",
         http::verb::get,
         {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://evil.example/page.html"}},
         403,
         false,
         {}},
        {"foreign referer alone", http::verb::get, {{"Referer", "https://evil.example/"}}, 403, false, {}},
        {"referer of another local port",
         http::verb::get,
         {{"Referer", "http://127.0.0.1:8080/"}},
         403,
         false,
         {}},
        {"referer that only starts like ours",
         http::verb::get,
         {{"Referer", "http://127.0.0.1:43210/"}},
         403,
         false,
         {}},
        {"allowed origin, foreign referer",
         http::verb::post,
         {{"Origin", "http://127.0.0.1:4321"}, {"Referer", "http://evil.example/"}},
         403,
         false,
         {}},
        {"the page's own fetch",
         http::verb::get,
         {{"Sec-Fetch-Site", "same-origin"}, {"Referer", ownPage}},
         404,
         true,
         {}},
        {"the web view's own navigation", http::verb::get, {{"Sec-Fetch-Site", "none"}}, 404, true, {}},
        {"our page on 127.0.0.1 asking localhost",
         http::verb::post,
         {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://127.0.0.1:4321"}, {"Referer", ownPage}},
         404,
         true,
         {}},
        {"a link on our page opened on localhost",
         http::verb::get,
         {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://localhost:4321/"}},
         404,
         true,
         {}},
        {"empty fetch metadata", http::verb::get, {{"Sec-Fetch-Site", ""}, {"Referer", ""}}, 404, true, {}},
    };
    expectRefusedOrPassedOn(rows);
}

TEST(CrossOrigin, ADevelopmentHostIsAllowedOnAnyPort)
{
    const std::pair<const char*, unsigned> cases[] = {
        {"http://192.168.1.20:5173", 404},
        {"http://192.168.1.20", 404},
        {"http://192.168.1.200:5173", 403},
        {"http://192.168.1.20:x", 403},
    };
    for (const auto& [origin, expected] : cases)
    {
        bool innerRan = false;
        // Only the status is checked here, so `innerRuns` in these rows is never compared.
        const Row row{origin, http::verb::get, {{"Origin", origin}}, expected, false, {}};
        EXPECT_EQ(static_cast<unsigned>(run(row, innerRan, "192.168.1.20").status), expected) << origin;
        // Its page's images and links name it only in "Referer".
        const Row linked{origin,
                         http::verb::get,
                         {{"Sec-Fetch-Site", "cross-site"}, {"Referer", std::string(origin) + "/app/"}},
                         expected,
                         false,
                         {}};
        // The same host must be accepted or refused in the same way when it appears only in a
        // Referer path under a cross-site fetch.
        EXPECT_EQ(static_cast<unsigned>(run(linked, innerRan, "192.168.1.20").status), expected) << origin;
    }

    // When the variable is unset the function gives "", and when it is set the value comes back
    // unchanged.
    ScopedEnvironment unset("VARELON_DEV_SERVER_IP", std::nullopt);
    EXPECT_EQ(developmentHostFromEnvironment(), "");
    ScopedEnvironment set("VARELON_DEV_SERVER_IP", "10.0.0.5");
    EXPECT_EQ(developmentHostFromEnvironment(), "10.0.0.5");
}
} // namespace
} // namespace varelon::server::test
