// submit_feedback against a loopback server: the URL and message rules, the
// posted body and headers as the server received them, statuses and timeouts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "diagnostics/diagnostics.hpp"
#include "feedback/feedback.hpp"
#include "lib/dispatcher.hpp"
#include "scoped_env.hpp"
#include "test_server.hpp"

using namespace std::chrono_literals;
using ambrel::FeedbackRequest;
using ambrel::testing::Reply;
using ambrel::testing::TestServer;

namespace {

// Each test gets a fresh home and loopback server, and submit() flattens a result into one string,
// so a whole outcome is checked with one comparison.
class Feedback : public ::testing::Test {
protected:
    Feedback() {
        // A proxy named in the developer's environment could take the loopback requests away from
        // the test server, so both spellings of each variable go.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"})
            home.unset(name);
        std::filesystem::create_directories(home.root() / "tmp");
        // A path without a route of its own gets 204, which counts as sent; tests name a route
        // only where they need another reply.
        server.fallback([](const auto&) { return Reply::with_status(204); });
    }
    // The default message is 10 bytes long, enough to pass the length rule, so tests about URLs or
    // statuses cannot fail on it.
    FeedbackRequest request(std::string url, std::string message = "works well") {
        return {std::move(url), "bug", "me@example.com", std::move(message), "0.3.3"};
    }
    // Gives "ok:" and the result's JSON, or "err:" and the bare error text.
    std::string submit(const FeedbackRequest& r, const ambrel::FeedbackOptions& options = {}) {
        auto result = ambrel::submit_feedback(r, options);
        if (!result) return "err:" + result.error();
        return "ok:" + ambrel::feedback_result_to_json(*result).dump();
    }

    ScopedHome home;
    TestServer server;
    // Compared as text, so the order of the two keys counts as well.
    const std::string kOk = R"(ok:{"ok":true,"message":"反馈已提交，感谢你的建议。"})";
};

}  // namespace

TEST_F(Feedback, PostsTrimmedFieldsWithSystemFacts) {
    // Each field carries different white space around it. The contact is nothing but a no-break
    // space and a blank, so it arrives as an empty string, while the blank inside the message
    // stays.
    const FeedbackRequest r{"\u3000 " + server.url("/fb?x=1") + "\t", " 建议\n", "\u00a0 ", "  界面很好 ok \u2003",
                            " 0.3.3 "};
    EXPECT_EQ(submit(r), kOk);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& posted = requests[0];
    EXPECT_EQ(posted.method, "POST");
    EXPECT_EQ(posted.target, "/fb?x=1");
    EXPECT_EQ(posted.header("Content-Type"), "application/json");
    EXPECT_FALSE(posted.has_header("User-Agent"));
    // Held as a JSON value so that dump() quotes and escapes the path the way the posted body
    // does.
    const nlohmann::json log_path = ambrel::diagnostic_log_path().string();
    EXPECT_EQ(posted.body, R"({"appVersion":"0.3.3","arch":")" + std::string(ambrel::feedback_arch()) +
                               R"(","category":"建议","contact":"","diagnosticLogPath":)" + log_path.dump() +
                               R"(,"message":"界面很好 ok","os":"linux"})");
    // The facts are those of the running system; the log is named, never sent or created.
    EXPECT_NE(std::string(ambrel::feedback_arch()), "unknown");
    EXPECT_TRUE(ambrel::diagnostic_log_path().string().starts_with(home.root().string()));
    EXPECT_FALSE(std::filesystem::exists(ambrel::diagnostic_log_path()));
}

// The message limit is six bytes of UTF-8 after trimming, not six characters: "好" (3 bytes) is
// refused and "好的" (6 bytes) is accepted. The padded "abcde" is 14 bytes as given but 5 once
// trimmed, so it is refused.
TEST_F(Feedback, UrlAndMessageRules) {
    const std::string kBadUrl = "err:反馈地址无效，请检查服务器地址。";
    const std::string kNotWeb = "err:反馈地址无效，请使用完整的 http(s) 地址。";
    const std::string kShort = "err:请填写更具体的反馈内容。";
    const std::string url = server.url("/fb");
    const std::string port = std::to_string(server.port());
    const struct {
        std::string url, message, expected;
    } cases[] = {
        {"not a url", "abc", kBadUrl},  // the URL is checked before the message
        {"", "long enough", kBadUrl},
        {"ftp://127.0.0.1/fb", "long enough", kNotWeb},
        {"file:///tmp/fb", "abc", kNotWeb},
        {url, "abcde", kShort},
        {url, " \t\u3000abcde\u3000\n", kShort},
        {url, "\u3000 \n", kShort},
        {url, "好", kShort},
        {url, "abcdef", kOk},
        {url, "好的", kOk},
        {"HTTP://127.0.0.1:" + port + "/fb", "abcdef", kOk},
    };
    for (const auto& c : cases) EXPECT_EQ(submit(request(c.url, c.message)), c.expected) << c.url << " " << c.message;
    // Only the three rows expecting kOk reached the server; a refused URL or message sends
    // nothing.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(Feedback, StatusesAndTransportFailures) {
    server.route("/201", Reply::with_status(201, "ignored body"));
    // The body claims success, yet the status alone decides.
    server.route("/404", Reply::with_status(404, R"({"ok":true})"));
    server.route("/500", Reply::with_status(500));
    // 599 has no standard reason phrase, so the error shows a placeholder in its place.
    server.route("/599", Reply::with_status(599));
    server.route("/silent", [](const auto&) {
        Reply r = Reply::with_status(200);
        // Far longer than the 300 ms timeout used below, so the client gives up first.
        r.stall_before_head = 3s;
        return r;
    });
    EXPECT_EQ(submit(request(server.url("/201"))), kOk);
    EXPECT_EQ(submit(request(server.url("/204"))), kOk);
    EXPECT_EQ(submit(request(server.url("/404"))), "err:反馈服务器返回异常状态：404 Not Found");
    EXPECT_EQ(submit(request(server.url("/500"))), "err:反馈服务器返回异常状态：500 Internal Server Error");
    EXPECT_EQ(submit(request(server.url("/599"))), "err:反馈服务器返回异常状态：599 <unknown status code>");

    ambrel::FeedbackOptions quick;
    quick.timeout = 300ms;
    // Only the prefix is compared, as the transport's own reason follows it.
    EXPECT_TRUE(submit(request(server.url("/silent")), quick).starts_with("err:无法连接反馈服务器："));

    TestServer tls(TestServer::Options{.tls = true});
    tls.fallback([](const auto&) { return Reply::with_status(200); });
    EXPECT_TRUE(submit(request(tls.url("/fb"))).starts_with("err:无法连接反馈服务器："));  // unknown CA
    // Trusted, it is sent; the handshake gets the default time, not the short one above.
    ambrel::FeedbackOptions trusted;
    trusted.extra_ca_file = tls.ca_pem_path();
    EXPECT_EQ(submit(request(tls.url("/fb")), trusted), kOk);
    // One request for two submissions: the one that failed on the certificate never delivered its
    // feedback.
    EXPECT_EQ(tls.requests().size(), 1u);

    // With the server stopped nothing listens on this port, so the connection itself fails.
    const std::string port = std::to_string(server.port());
    server.stop();
    EXPECT_TRUE(submit(request("http://127.0.0.1:" + port + "/fb")).starts_with("err:无法连接反馈服务器："));
}

// The feedback goes once to the endpoint named, and only a 2xx counts as sent. A
// redirect is never followed: a 302 once turned the POST into a GET without the
// feedback whose 200 was shown as sent, and a 307 posted it on to any origin.
TEST_F(Feedback, RedirectsFailWithTheirStatusAndAreNeverFollowed) {
    TestServer elsewhere;
    elsewhere.fallback([](const auto&) { return Reply::with_status(200); });
    // Answers 200 so that a redirect followed within the same server would show up as a false
    // success.
    server.route("/taken", Reply::with_status(200));
    const struct {
        int status;
        const char* text;
    } cases[] = {
        {301, "301 Moved Permanently"}, {302, "302 Found"},          {303, "303 See Other"},
        {307, "307 Temporary Redirect"}, {308, "308 Permanent Redirect"},
    };
    for (const auto& c : cases) {
        // Five statuses, each with a target on another origin and one on the same origin, make ten
        // submissions.
        for (const std::string& target : {elsewhere.url("/taken"), std::string("/taken")}) {
            server.route("/fb", Reply::redirect(c.status, target));
            // Without this, requests of earlier rounds would count towards the single one expected
            // below.
            server.clear_requests();
            EXPECT_EQ(submit(request(server.url("/fb"))), "err:反馈服务器返回异常状态：" + std::string(c.text))
                << target;
            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), 1u) << c.status << " " << target;
            EXPECT_EQ(requests[0].method, "POST");
            EXPECT_EQ(requests[0].target, "/fb");
        }
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(Feedback, ThroughTheDispatcher) {
    class NullApp final : public ambrel::AppHandle {
    public:
        void emit(std::string_view, const nlohmann::ordered_json&) override {}
    } app;
    // Wraps the value as the command's "feedback" argument. An error's value is read as a string,
    // so it appears without JSON quotes; an empty reply means the command is unknown.
    auto invoke = [&](const nlohmann::json& feedback) {
        auto r = ambrel::handle_invoke(app, ambrel::Invocation{"submit_feedback", nlohmann::json{{"feedback", feedback}}});
        return r ? (r->ok ? "ok:" : "err:") + (r->ok ? r->value.dump() : r->value.get<std::string>()) : "not found";
    };
    const std::string url = server.url("/fb");
    // Empty category and contact are accepted, and the unknown key "extra" is ignored.
    nlohmann::json full = {{"endpointUrl", url}, {"category", ""},       {"contact", ""},
                           {"message", "long enough"}, {"appVersion", "1"}, {"extra", {1, 2}}};
    EXPECT_EQ(invoke(full), kOk);
    // The fields may also come as an array, by position: URL, category, contact, message, version.
    EXPECT_EQ(invoke(nlohmann::json::array({url, "", "", "long enough", "1"})), kOk);

    nlohmann::json no_contact = full;
    no_contact.erase("contact");
    nlohmann::json null_contact = full;
    null_contact["contact"] = nullptr;
    // A missing field, a null, an array one short or one too long, and a bare string are each
    // refused.
    for (const auto& bad : {no_contact, null_contact, nlohmann::json::array({url, "", "", "long enough"}),
                            nlohmann::json::array({url, "", "", "long enough", "1", "2"}), nlohmann::json("text")}) {
        EXPECT_TRUE(invoke(bad).starts_with("err:invalid args `feedback` for command `submit_feedback`")) << invoke(bad);
    }
    EXPECT_TRUE(invoke(no_contact).ends_with("missing field `contact`"));
    // Just the two valid calls posted anything; malformed arguments are refused before a request
    // is made.
    EXPECT_EQ(server.requests().size(), 2u);
}
