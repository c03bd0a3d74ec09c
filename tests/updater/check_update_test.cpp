// check_update against a loopback server: the URL rule, statuses, manifest
// bodies (with the reader's own texts), the per-platform entry and the reply.
#include <gtest/gtest.h>

#include <string>

#include "lib/dispatcher.hpp"
#include "support.hpp"
#include "test_server.hpp"
#include "updater/updater.hpp"

using namespace std::chrono_literals;
using ambrel::testing::Reply;
using ambrel::testing::TestServer;

namespace {

// "ok:<reply json>" or "err:<text>".
std::string check(const std::string& url, const ambrel::UpdateOptions& options = {}) {
    // Both outcomes are folded into one string, so a table row can hold either a reply or an error
    // and a failed comparison prints the text that came back.
    auto result = ambrel::check_update(url, options);
    if (!result) return "err:" + result.error();
    return "ok:" + ambrel::update_manifest_to_json(*result).dump();
}

// Serves `body` as the manifest and checks it.
std::string check_body(const std::string& body) {
    // A new server for each call keeps one body's route and requests from reaching the next. It
    // lives until the return value has been built, so the fetch ends before the server goes.
    TestServer server;
    server.route("/m.json", Reply::json(body));
    return check(server.url("/m.json"));
}

const std::string kBadUrl = "err:更新地址无效，请检查版本清单地址。";
const std::string kNotWeb = "err:更新地址无效，请使用完整的 http(s) 地址。";
// Only the start of a text: it ends in the full-width colon, and the reader's own reason follows
// it.
const std::string kBadBody = "err:更新清单格式无效：";

}  // namespace

TEST(CheckUpdate, UrlRule) {
    updtest::TestHome home;
    // What separates the two texts is how far the address parses. Without a scheme or a host it is
    // kBadUrl; with a scheme other than http(s) it is kNotWeb. A Windows path falls in the second
    // group because "C:" reads as a scheme.
    const struct {
        const char* url;
        const std::string& expected;
    } refused[] = {
        {"", kBadUrl},           {" \t\u3000", kBadUrl},      {"example.com/latest.json", kBadUrl},
        {"http://", kBadUrl},    {"ftp://example.com/m.json", kNotWeb}, {"file:///etc/m.json", kNotWeb},
        {"C:\\update\\m.json", kNotWeb},
    };
    for (const auto& c : refused) EXPECT_EQ(check(c.url), c.expected) << c.url;

    // Blanks, tabs and ideographic spaces are trimmed; scheme and host in capitals
    // are normalised; "http:" without slashes reads as "http://".
    TestServer server;
    server.route("/m.json", Reply::json(R"({"version":"1","downloadUrl":"u"})"));
    const std::string tail = std::to_string(server.port()) + "/m.json";
    for (const std::string& url : {" \t\u3000" + server.url("/m.json") + "\u3000\n", "HTTP://127.0.0.1:" + tail,
                                   "http:127.0.0.1:" + tail}) {
        // Fields that the manifest leaves out come back as null, not dropped, so the reply has the
        // same five keys whatever was sent.
        EXPECT_EQ(check(url), R"(ok:{"version":"1","downloadUrl":"u","sha256":null,"notes":null,"downloads":null})")
            << url;
    }
    // One request for each of the three spellings. The targets below also show that the trailing
    // ideographic space was cut off before the request, not encoded into the path.
    ASSERT_EQ(server.requests().size(), 3u);
    for (const auto& r : server.requests()) EXPECT_EQ(r.target, "/m.json");
}

TEST(CheckUpdate, RefusedStatusesAndTransportFailures) {
    updtest::TestHome home;
    TestServer server;
    // The body is a valid manifest, so this row passes only if the status is judged before the
    // body is read.
    server.route("/404", Reply::with_status(404, R"({"version":"1","downloadUrl":"u"})"));
    server.route("/599", Reply::with_status(599));
    // 204 counts as success, so it passes the status check and fails later, when the empty body is
    // parsed.
    server.route("/204", Reply::with_status(204));
    server.route("/slow-head", [](const auto&) {
        Reply r = Reply::json("{}");
        r.stall_before_head = 30s;  // ended by the server's stop
        return r;
    });
    server.route("/slow-body", [](const auto&) {
        Reply r = Reply::json(R"({"version":"1","downloadUrl":"u"})");
        // The head and five bytes have arrived by then, so the deadline is reported as a bad
        // manifest and not as a failed connection, unlike /slow-head.
        r.stall_after = 5;
        r.stall_for = 30s;  // ended by the server's stop
        return r;
    });
    // Well-formed JSON of over 2000 bytes: under the row's limit of 1000 only its size can get it
    // refused.
    server.route("/big", Reply::json(R"({"version":"1","downloadUrl":"u","notes":")" + std::string(2000, 'x') + "\"}"));

    // Only the rows that test the deadline run under a short one.
    const struct {
        const char* path;
        std::string error;  // the whole text, or its start where it ends in "："
        bool short_deadline = false;
        std::size_t max_manifest_bytes = 4 * 1024 * 1024;
    } cases[] = {
        {"/404", "err:更新服务器返回异常状态：404 Not Found"},
        {"/599", "err:更新服务器返回异常状态：599 <unknown status code>"},
        {"/204", kBadBody},
        {"/slow-head", "err:无法连接更新服务器：", true},
        {"/slow-body", kBadBody, true},
        {"/big", kBadBody, false, 1000},
    };
    for (const auto& c : cases) {
        ambrel::UpdateOptions options;
        // The short deadline must stay well below the 30s stalls, or these rows would no longer
        // show that the client gives up by itself. The other rows get 30s so that a slow machine
        // does not fail them.
        options.manifest_timeout = c.short_deadline ? 1s : 30s;
        options.max_manifest_bytes = c.max_manifest_bytes;
        const std::string got = check(server.url(c.path), options);
        // The reason after the colon comes from the transport or the JSON reader, so only its
        // presence is checked: the text must be longer than the prefix.
        if (c.error.ends_with("：")) {
            EXPECT_TRUE(got.starts_with(c.error) && got.size() > c.error.size()) << c.path << ": " << got;
        } else {
            EXPECT_EQ(got, c.error) << c.path;
        }
    }

    // With the listener gone the connection itself fails, which gives the same text as a head that
    // does not come in time.
    server.stop();
    const std::string refused = check(server.url("/m.json"));
    EXPECT_TRUE(refused.starts_with("err:无法连接更新服务器：")) << refused;
}

TEST(CheckUpdate, ManifestBodies) {
    updtest::TestHome home;
    const std::string plain = R"({"version":"1","downloadUrl":"u","sha256":null,"notes":null,"downloads":null})";
    // Columns count from 1 and point at the byte where the reader gave up. In {"version":1, the
    // number is the 12th character, a missing field is noticed at the closing brace, and a
    // duplicate at the closing quote of the second key, column 24. A manifest may also be an
    // array, but only with exactly five elements: four or six are refused.
    const struct {
        std::string body;
        std::string expected;  // the whole reply, or the error text
    } cases[] = {
        {"{}", kBadBody + "missing field `version` at line 1 column 2"},
        {R"({"downloadUrl":"u"})", kBadBody + "missing field `version` at line 1 column 19"},
        {R"({"version":1,"downloadUrl":"u"})", kBadBody + "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"version":"1","version":"2","downloadUrl":"u"})", kBadBody + "duplicate field `version` at line 1 column 24"},
        {R"({"version":"1","downloadUrl":"u","downloads":[]})", ""},
        {R"({"version":"1","downloadUrl":"u","downloads":{"windows-x64":{"sha256":"a"}}})", ""},
        {"\xEF\xBB\xBF" R"({"version":"1","downloadUrl":"u"})", ""},
        {R"({"version":"1","downloadUrl":"u"} x)", ""},
        {R"(["1","u",null,null])", ""},
        {R"(["1","u",null,null,null,null])", ""},
        {"\"1\"", ""},
        {" \r\n\t" R"({"version":"1","downloadUrl":"u"})" " \n", "ok:" + plain},
        {R"(["1","u",null,null,null])", "ok:" + plain},
        {R"({"extra":{"deep":[1,{"x":null}]},"version":"1","downloadUrl":"u","downloads":null,)"
         R"("sha256":null,"z":true})",
         "ok:" + plain},
        {R"({"version":"v2 版本","downloadUrl":"https://x/a.exe","sha256":"AB","notes":"新",)"
         R"("downloads":{"macos-arm64":{"downloadUrl":"m","sha256":"ms","size":3},"Windows-X64":["w",null]}})",
         R"(ok:{"version":"v2 版本","downloadUrl":"https://x/a.exe","sha256":"AB","notes":"新",)"
         R"("downloads":{"Windows-X64":{"downloadUrl":"w","sha256":null},"macos-arm64":{"downloadUrl":"m","sha256":"ms"}}})"},
    };
    for (const auto& c : cases) {
        const std::string got = check_body(c.body);
        // An empty expectation means that only the refusal matters, not the reader's wording.
        if (c.expected.empty())
            EXPECT_TRUE(got.starts_with(kBadBody)) << c.body << " -> " << got;
        else
            EXPECT_EQ(got, c.expected) << c.body;
    }
}

// `text` with each "KEY" replaced by the running system's platform key.
std::string with_key(std::string text) {
    // The search resumes where the replacement begins, so this ends only because the platform key
    // does not itself contain "KEY".
    for (auto at = text.find("KEY"); at != std::string::npos; at = text.find("KEY", at))
        text.replace(at, 3, ambrel::kUpdatePlatformKey);
    return text;
}

TEST(CheckUpdate, PlatformEntryReplacesTopLevelDownload) {
    updtest::TestHome home;
    const struct {
        std::string downloads;
        // The row with two KEY entries expects "b": in this map the last one wins, whereas a
        // repeated top-level field such as version is refused.
        std::string url_and_sha;  // expected "downloadUrl" and "sha256" of the reply
    } cases[] = {
        // An entry without sha256 clears the top-level one.
        {R"({"KEY":{"downloadUrl":"https://w/s.exe"}})", R"("downloadUrl":"https://w/s.exe","sha256":null)"},
        {R"({"KEY":{"downloadUrl":"https://w/s.exe","sha256":""}})", R"("downloadUrl":"https://w/s.exe","sha256":"")"},
        {R"({"KEY":["https://w/s.exe","ee"]})", R"("downloadUrl":"https://w/s.exe","sha256":"ee")"},
        {R"({"KEY":{"downloadUrl":"a"},"KEY":{"downloadUrl":"b"}})", R"("downloadUrl":"b","sha256":null)"},
        // Keys are compared byte for byte.
        {R"({"Windows-x64":{"downloadUrl":"w"}})", R"("downloadUrl":"https://t/top.exe","sha256":"11")"},
        {R"({" KEY":{"downloadUrl":"w"}})", R"("downloadUrl":"https://t/top.exe","sha256":"11")"},
        {R"({})", R"("downloadUrl":"https://t/top.exe","sha256":"11")"},
        // Only the running system's key applies: a Windows installer never starts here.
        {R"({"windows-x64":{"downloadUrl":"https://w/s.exe","sha256":"ee"}})",
         R"("downloadUrl":"https://t/top.exe","sha256":"11")"},
    };
    for (const auto& c : cases) {
        const std::string got = check_body(R"({"version":"2","downloadUrl":"https://t/top.exe","sha256":"11",)"
                                           R"("downloads":)" + with_key(c.downloads) + "}");
        // Stops the test at a refused manifest, since the search below would then only report a
        // missing fragment.
        ASSERT_TRUE(got.starts_with("ok:")) << got;
        // The fragment runs from the opening brace to the start of "downloads", so it pins the
        // version, the chosen address and digest and the null notes, but not the entries, which
        // differ by row.
        EXPECT_NE(got.find(R"({"version":"2",)" + c.url_and_sha + R"(,"notes":null,"downloads":{)"),
                  std::string::npos)
            << c.downloads << " -> " << got;
    }
    // The applied entry stays in "downloads".
    EXPECT_EQ(check_body(with_key(R"({"version":"2","downloadUrl":"t","sha256":"11","downloads":{"KEY":{"downloadUrl":"w"}}})")),
              with_key(R"(ok:{"version":"2","downloadUrl":"w","sha256":null,"notes":null,)"
                       R"("downloads":{"KEY":{"downloadUrl":"w","sha256":null}}})"));
}

TEST(CheckUpdate, ThroughTheDispatcher) {
    updtest::TestHome home;
    TestServer server;
    server.route("/m.json", Reply::json(with_key(R"({"version":"3","downloadUrl":"u","downloads":{"KEY":["w","s"]}})")));
    updtest::RecordingApp app;
    auto reply = ambrel::handle_invoke(app, ambrel::Invocation{"check_update", nlohmann::json{{"manifestUrl", server.url("/m.json")}}});
    // An empty reply means that the command was not found; a reply that is not ok carries its
    // error in value, which is printed here.
    ASSERT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "not found");
    // Comparing the dumped text pins the key order too: a plain nlohmann::json object sorts its
    // keys and would put downloadUrl before version.
    EXPECT_EQ(reply->value.dump(), with_key(R"({"version":"3","downloadUrl":"w","sha256":"s","notes":null,)"
                                            R"("downloads":{"KEY":{"downloadUrl":"w","sha256":"s"}}})"));
}
