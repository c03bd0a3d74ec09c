// The HTTP client against the loopback test server: what goes on the wire,
// statuses, lengths, timeouts, streaming, redirects, proxies and TLS.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "scoped_env.hpp"
#include "test_server.hpp"

using namespace std::chrono_literals;
using ambrel::http::Client;
using ambrel::http::ClientOptions;
using ambrel::http::kMaxReadSize;
using ambrel::http::Response;
using ambrel::testing::RecordedRequest;
using ambrel::testing::Reply;
using ambrel::testing::TestServer;

namespace {

// Environment names are case-sensitive, so both spellings of each variable are listed.
// ProxyRouteFromTheEnvironment depends on that: it tests one spelling against the other, which
// needs both to start unset.
const char* const kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Every proxy variable starts unset, so the machine's own settings never leak in.
class ProxyFreeEnv : public ScopedEnv {
public:
    ProxyFreeEnv() {
        for (const char* name : kProxyVars) unset(name);
    }
};

// Unwraps the creation result so that a test can call get() or post() directly on the returned
// client. GoogleTest's ASSERT macros need a void function, so a failed creation is recorded by
// EXPECT_TRUE with its error text. A test that expects creation to fail calls Client::create
// itself.
Client make_client(ClientOptions options = {}) {
    auto client = Client::create(std::move(options));
    EXPECT_TRUE(client.ok()) << client.error();
    return std::move(client).value();
}

// Sets the timeout and leaves the other options at their defaults. The tests below pin what this
// one value bounds: the wait for the head, each single read(), and the whole of read_to_end().
Client client_with_timeout(std::chrono::milliseconds timeout) {
    ClientOptions options;
    options.timeout = timeout;
    return make_client(options);
}

// Reads the body to its end with 64 KiB reads; the error text of a failed read
// ends up in `error`.
std::string drain(Response& response, std::string* error = nullptr) {
    // What arrived before a failure is still returned, so a caller can check how far the body got.
    // `error` is written only on failure: pass in an empty string and it stays empty after a
    // complete body. Without `error`, a body cut short looks like a shorter complete one.
    std::string body;
    std::vector<char> buf(kMaxReadSize);
    while (true) {
        auto n = response.read(buf.data(), buf.size());
        if (!n) {
            if (error) *error = n.error();
            return body;
        }
        // Zero means the end of the body, not "nothing yet": a stalled read comes back as an error
        // instead, which the timeout tests rely on.
        if (*n == 0) return body;
        body.append(buf.data(), *n);
    }
}

// GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry
// over, and indexes into requests() count from the test's own first request. Tests add routes to
// `server`, make a client, and compare what it returns with what the server recorded.
class HttpClientTest : public ::testing::Test {
protected:
    // Declared before `server` because members are constructed in order and destroyed in reverse:
    // the proxy variables are cleared before the server starts and before a test body creates a
    // client.
    ProxyFreeEnv env;
    TestServer server;
};

}  // namespace

TEST(StatusText, CodeAndStandardReasonPhrase) {
    // The last two codes fall in valid status classes but have no standard phrase, so they must
    // give the placeholder rather than an empty text or a neighbour's phrase.
    const std::pair<int, const char*> cases[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {308, "308 Permanent Redirect"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(ambrel::http::status_text(code), text);
}

TEST_F(HttpClientTest, ReportsTheFinalStatusOfAnyResponse) {
    // 299 sits on the upper edge of the success range and 599 has no standard phrase. 204 gets an
    // empty body because HTTP allows none with that status.
    for (int code : {200, 204, 299, 404, 500, 599}) {
        server.route("/s" + std::to_string(code), Reply::with_status(code, code == 204 ? "" : "body"));
        auto response = make_client().get(server.url("/s" + std::to_string(code)));
        // ok() says that a response arrived, success() that its status is 2xx. A 404 is therefore
        // ok() but not success(), and callers have to check both.
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(response->status(), code);
        EXPECT_EQ(response->success(), code >= 200 && code <= 299) << code;
    }
}

TEST_F(HttpClientTest, SendsOnlyTheHeadersTheCallerAdds) {
    server.route("/plain", Reply::with_status(200, "ok"));
    server.route("/post", Reply::with_status(201, ""));
    // One client sends all three requests, so the later checks also show that headers given to one
    // call do not stick: the POST must not carry the User-Agent of the second GET.
    const Client client = make_client();

    ASSERT_TRUE(client.get(server.url("/plain")).ok());
    ASSERT_TRUE(client.get(server.url("/plain"), {{"User-Agent", "custom/1"}, {"Authorization", "Bearer k"}}).ok());
    // Large enough that libcurl would otherwise ask for "100-continue".
    const std::string big(2 * 1024 * 1024, 'x');
    // The two Chinese characters take six bytes in UTF-8, which makes Content-Length a count of
    // bytes: 20 for the JSON text plus 2,097,152 for the filler is 2,097,172, where counting
    // characters would give 2,097,168.
    const std::string json = R"({"message":"你好"})" + big;
    ASSERT_TRUE(client.post(server.url("/post"), json, "application/json").ok());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Host is the one header HTTP/1.1 demands. An exact count also catches defaults that libcurl
    // adds by itself, such as Accept, without having to name them.
    ASSERT_EQ(requests[0].headers.size(), 1u);
    EXPECT_EQ(requests[0].headers[0].first, "Host");
    EXPECT_EQ(requests[0].headers[0].second, "127.0.0.1:" + std::to_string(server.port()));

    EXPECT_EQ(requests[1].header("User-Agent"), "custom/1");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer k");
    // Host and the two headers the caller passed.
    EXPECT_EQ(requests[1].headers.size(), 3u);

    const RecordedRequest& post = requests[2];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.body, json);
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("Content-Length"), std::to_string(json.size()));
    for (const char* absent : {"Expect", "Accept", "Accept-Encoding", "User-Agent", "Transfer-Encoding"})
        EXPECT_FALSE(post.has_header(absent)) << absent;
    // Host, Content-Type and Content-Length.
    EXPECT_EQ(post.headers.size(), 3u);
}

TEST_F(HttpClientTest, RequestsTheNormalisedUrl) {
    server.route("/b%20c", Reply::with_status(200, "normalised"));
    const std::string sloppy = "HTTP:\\\\127.0.0.1:" + std::to_string(server.port()) + "\\a\\..\\b c#frag";
    auto response = make_client().get(sloppy);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(drain(*response), "normalised");
    EXPECT_EQ(server.requests().at(0).target, "/b%20c");
}

TEST_F(HttpClientTest, UnusableUrlsFailWithoutARequest) {
    const Client client = make_client();
    // The first two fail in the URL parser, whose reason appears in parentheses after libcurl's
    // text for a malformed URL. The other two parse but name a scheme the client does not speak.
    // The ftp URL points at the live test server, so its refusal cannot come from an unreachable
    // host.
    const struct {
        std::string url;
        const char* expected_text;
    } cases[] = {
        {"example.com/x", "URL using bad/illegal format or missing URL (relative URL without a base)"},
        {"http://", "URL using bad/illegal format or missing URL (empty host)"},
        {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/", "Protocol \"ftp\" not supported or disabled in libcurl"},
        {"file:///etc/passwd", "Protocol \"file\" not supported or disabled in libcurl"},
    };
    for (const auto& c : cases) {
        auto response = client.get(c.url);
        ASSERT_FALSE(response.ok()) << c.url;
        EXPECT_EQ(response.error(), c.expected_text) << c.url;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, ConnectionRefusedGivesLibcurlsMessage) {
    // A bound socket that never listens holds a port that refuses connections.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is still 0 from the initialiser, so the kernel picks a free port and getsockname
    // below reports which one.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket has to stay open until this call returns. Closed earlier, the port could be taken
    // by another program that does accept connections.
    auto response = make_client().get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x");
    ::close(fd);
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().find("Couldn't connect to server"), std::string::npos) << response.error();
}

TEST_F(HttpClientTest, AnnouncedLengthOnlyWhenTheHeadCarriesOne) {
    const std::string body(100000, 'b');
    // A missing length must come out as nullopt, not 0. With close_delimited the end of the
    // connection is the normal end of the body, so draining it must leave the error empty.
    const struct {
        const char* path;
        Reply::Framing framing;
        std::optional<std::uint64_t> length;
    } cases[] = {
        {"/length", Reply::Framing::content_length, body.size()},
        {"/close", Reply::Framing::close_delimited, std::nullopt},
        {"/chunked", Reply::Framing::chunked, std::nullopt},
    };
    for (const auto& c : cases) {
        Reply reply = Reply::with_status(200, body);
        reply.framing = c.framing;
        server.route(c.path, reply);
        auto response = make_client().get(server.url(c.path));
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(response->content_length(), c.length) << c.path;
        std::string error;
        EXPECT_EQ(drain(*response, &error), body) << c.path;
        EXPECT_EQ(error, "") << c.path;
    }
    Reply empty = Reply::with_status(200, "");
    server.route("/empty", empty);
    auto response = make_client().get(server.url("/empty"));
    ASSERT_TRUE(response.ok());
    // An announced length of zero is a value of its own and differs from the nullopt of the
    // chunked and close-delimited bodies above.
    EXPECT_EQ(response->content_length(), 0u);
    EXPECT_EQ(drain(*response), "");
}

TEST_F(HttpClientTest, BodyCutShortFailsTheReadAfterTheBytesThatCame) {
    for (auto framing : {Reply::Framing::content_length, Reply::Framing::chunked}) {
        Reply reply = Reply::generated(300000, framing);
        reply.cut_after = 200000;
        server.route("/cut", reply);
        auto response = make_client().get(server.url("/cut"));
        // The head arrived whole, so get() succeeds. The loss shows up only while the body is
        // read, which is why callers must check every read.
        ASSERT_TRUE(response.ok()) << response.error();
        std::string error;
        const std::string body = drain(*response, &error);
        EXPECT_EQ(body.size(), 200000u);
        EXPECT_FALSE(error.empty());
        // The announced length lets libcurl name the shortfall: 300000 announced less 200000
        // received leaves 100000. A chunked body announces no total, so there only the presence of
        // an error is checked.
        if (framing == Reply::Framing::content_length) {
            EXPECT_EQ(error, "transfer closed with 100000 bytes remaining to read");
        }
    }
}

TEST_F(HttpClientTest, HeadTimeout) {
    Reply slow = Reply::with_status(200, "late");
    // Five seconds against a timeout of one leaves a wide margin, so a slow machine cannot turn
    // the expected timeout into a late success. No head ever arrives, so the error comes from
    // get() itself.
    slow.stall_before_head = 5s;
    server.route("/slow", slow);
    auto response = client_with_timeout(1s).get(server.url("/slow"));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), "Timeout was reached");
}

TEST_F(HttpClientTest, EachReadHasItsOwnTimeout) {
    // A body that stalls after 1000 bytes: the head and those bytes arrive, then the
    // next read runs out of time.
    Reply stalled = Reply::generated(5000);
    stalled.stall_after = 1000;
    stalled.stall_for = 5s;
    server.route("/stall", stalled);
    auto response = client_with_timeout(1s).get(server.url("/stall"));
    ASSERT_TRUE(response.ok()) << response.error();
    // The length comes from the head and stays 5000 although only 1000 bytes arrive. It is a
    // promise, not a count of what was received.
    EXPECT_EQ(response->content_length(), 5000u);
    std::string error;
    EXPECT_EQ(drain(*response, &error).size(), 1000u);
    EXPECT_EQ(error, "Timeout was reached");

    // A slow but steady body takes longer than the timeout in all, yet every read
    // gets its bytes within it: no whole-transfer limit.
    Reply steady = Reply::generated(4 * 1000);
    // Four pieces of 1000 bytes have three pauses of 700 ms between them, 2.1 s in all, which is
    // past the 2 s timeout, while each single pause stays well under it. Changing the sizes or the
    // timeout must keep both relations.
    steady.drip_size = 1000;
    steady.drip_pause = 700ms;
    server.route("/steady", steady);
    auto slow = client_with_timeout(2s).get(server.url("/steady"));
    ASSERT_TRUE(slow.ok()) << slow.error();
    std::string steady_error;
    EXPECT_EQ(drain(*slow, &steady_error).size(), 4000u);
    EXPECT_EQ(steady_error, "");
}

TEST_F(HttpClientTest, ReadToEndHasOneDeadlineAndASizeCap) {
    server.route("/json", Reply::json(R"({"tools":[]})"));
    auto whole = client_with_timeout(2s).get(server.url("/json"));
    ASSERT_TRUE(whole.ok());
    auto text = whole->read_to_end(1 << 20);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, R"({"tools":[]})");

    // Each piece comes within the timeout, the whole body does not.
    Reply trickle = Reply::json(std::string(40, ' ') + "{}");
    // The body is 42 bytes, so seven pieces with six pauses of 400 ms between them: 2.4 s against
    // a deadline of 1 s, with each pause below it. Reading the same body through drain() would be
    // judged piece by piece.
    trickle.drip_size = 6;
    trickle.drip_pause = 400ms;
    server.route("/trickle", trickle);
    auto slow = client_with_timeout(1s).get(server.url("/trickle"));
    ASSERT_TRUE(slow.ok()) << slow.error();
    auto late = slow->read_to_end(1 << 20);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "Timeout was reached");

    server.route("/big", Reply::generated(200000));
    auto big = make_client().get(server.url("/big"));
    ASSERT_TRUE(big.ok());
    // A body over the cap is an error, not a shortened text, so a caller never mistakes the first
    // 100000 bytes for the whole.
    auto capped = big->read_to_end(100000);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error(), "response body is larger than 100000 bytes");
}

TEST_F(HttpClientTest, LargeBodyStreamsInBoundedMemory) {
    constexpr std::uint64_t kSize = 384ull << 20;
    server.route("/large", Reply::generated(kSize));
    // VmHWM is the highest resident size the process has had, in KiB. substr(6) skips the label,
    // and stol skips the blanks and stops before the unit.
    const auto peak_kib = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        return 0L;
    };
    // The peak never falls, and earlier tests in the same process may have raised it, so only its
    // growth from here on says anything. The variable goes unused when the check at the end is
    // compiled out.
    [[maybe_unused]] const long before = peak_kib();

    auto response = make_client().get(server.url("/large"));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->content_length(), kSize);
    ambrel::Sha256 sha;
    std::vector<char> buf(1 << 20);  // a caller asking for more still gets at most 64 KiB
    std::uint64_t total = 0;
    std::size_t largest = 0;
    // Reads by hand rather than through drain(), which would collect all 384 MiB in one string and
    // so cause the very growth this test rules out. Only the running hash, the total and the
    // largest read are kept.
    while (true) {
        auto n = response->read(buf.data(), buf.size());
        ASSERT_TRUE(n.ok()) << n.error();
        if (*n == 0) break;
        largest = std::max(largest, *n);
        sha.update(buf.data(), *n);
        total += *n;
    }
    EXPECT_EQ(total, kSize);
    EXPECT_LE(largest, kMaxReadSize);
    EXPECT_EQ(sha.hex_digest(), ambrel::testing::generated_sha256(kSize));
    // The body is far larger than what the process may have gained. (AddressSanitizer
    // keeps freed blocks in quarantine, so the figure means nothing there.)
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(peak_kib() - before, 64 * 1024) << "peak memory grew with the body";
#endif
}

TEST_F(HttpClientTest, FollowsRedirectsToTheFinalHead) {
    server.route("/latest/win", Reply::redirect(302, "/pkg/codex.exe"));
    // The first hop uses an absolute Location and the second a path alone, so both forms are
    // resolved on the way from /hop to /pkg/codex.exe.
    server.route("/hop", Reply::redirect(301, server.url("/latest/win")));
    server.route("/pkg/codex.exe", Reply::generated(1000));
    auto response = make_client().get(server.url("/hop"));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->url(), server.url("/pkg/codex.exe"));
    EXPECT_EQ(response->content_length(), 1000u);
    EXPECT_EQ(drain(*response).size(), 1000u);
    EXPECT_EQ(server.requests().size(), 3u);

    // A 3xx without Location is a final answer.
    server.route("/bare", Reply::with_status(302, "no location"));
    auto bare = make_client().get(server.url("/bare"));
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->status(), 302);
}

TEST_F(HttpClientTest, RedirectLoopStopsAfterTen) {
    server.route("/loop", Reply::redirect(302, "/loop"));
    auto response = make_client().get(server.url("/loop"));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), "Number of redirects hit maximum amount");
    EXPECT_EQ(server.requests().size(), 11u);  // the first request and ten redirects
}

TEST_F(HttpClientTest, RedirectMethodRules) {
    // Echoes the method and body of the request that reaches /done, so the response text shows
    // what the redirect turned the POST into. "GET " with nothing after the blank means that the
    // body was dropped.
    server.fallback([](const RecordedRequest& r) { return Reply::with_status(200, r.method + " " + r.body); });
    server.route("/see-other", Reply::redirect(303, "/done"));
    server.route("/found", Reply::redirect(302, "/done"));
    server.route("/temporary", Reply::redirect(307, "/done"));
    const struct {
        const char* path;
        const char* final_body;
        bool content_type_kept;
    } cases[] = {
        {"/see-other", "GET ", false},
        {"/found", "GET ", false},
        {"/temporary", "POST {\"a\":1}", true},
    };
    for (const auto& c : cases) {
        // Keeps the index below valid in every round: at(0) is the original POST and at(1) the
        // redirected request.
        server.clear_requests();
        auto response = make_client().post(server.url(c.path), R"({"a":1})", "application/json");
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(drain(*response), c.final_body) << c.path;
        EXPECT_EQ(server.requests().at(1).has_header("Content-Type"), c.content_type_kept) << c.path;
    }
}

TEST_F(HttpClientTest, RedirectToAnotherOriginDropsCredentials) {
    // Both servers listen on the loopback address and differ only in port, which is enough to make
    // another origin. X-Trace must still arrive: only the credentials are held back, not every
    // header the caller added.
    TestServer other;
    other.route("/x", Reply::with_status(200, "there"));
    server.route("/away", Reply::redirect(302, other.url("/x")));
    auto response =
        make_client().get(server.url("/away"), {{"Authorization", "Bearer secret"}, {"X-Trace", "1"}});
    ASSERT_TRUE(response.ok()) << response.error();
    const auto seen = other.requests().at(0);
    EXPECT_FALSE(seen.has_header("Authorization"));
    EXPECT_EQ(seen.header("X-Trace"), "1");
}

TEST_F(HttpClientTest, RedirectToFileIsRefusedBeforeAnythingIsRead) {
    // /etc/passwd exists on a Linux machine, so a client that followed the redirect would get a
    // body instead of this error.
    server.route("/evil", Reply::redirect(302, "file:///etc/passwd"));
    auto response = make_client().get(server.url("/evil"));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), "Protocol \"file\" not supported or disabled in libcurl");
}

TEST_F(HttpClientTest, HttpsToHttpRedirectRefusedOnlyWhenAsked) {
    TestServer tls({.tls = true});
    server.route("/installer.exe", Reply::with_status(200, "plain"));
    tls.route("/down", Reply::redirect(302, server.url("/installer.exe")));

    // Both clients trust the test CA, so the first request to `tls` succeeds for each and
    // https_only_redirects is the only difference between them. The empty request list shows that
    // the strict client stopped before contacting the plain server.
    ClientOptions strict;
    strict.extra_ca_file = tls.ca_pem_path();
    strict.https_only_redirects = true;
    auto refused = make_client(strict).get(tls.url("/down"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Protocol \"http\" not supported or disabled in libcurl");
    EXPECT_TRUE(server.requests().empty());

    ClientOptions lenient;
    lenient.extra_ca_file = tls.ca_pem_path();
    auto followed = make_client(lenient).get(tls.url("/down"));
    ASSERT_TRUE(followed.ok()) << followed.error();
    EXPECT_EQ(drain(*followed), "plain");
}

TEST_F(HttpClientTest, TlsWithAndWithoutTheTestCa) {
    TestServer tls({.tls = true});
    tls.route("/manifest.json", Reply::json("{}"));

    ClientOptions trusted;
    trusted.extra_ca_file = tls.ca_pem_path();
    auto ok = make_client(trusted).get(tls.url("/manifest.json"));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(drain(*ok), "{}");
    EXPECT_TRUE(tls.requests().at(0).tls);

    // The system store alone does not know the throwaway CA.
    auto refused = make_client().get(tls.url("/manifest.json"));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("SSL certificate problem"), std::string::npos) << refused.error();
    // Still the one request of the trusting client: the refused handshake ends before any HTTP is
    // sent.
    EXPECT_EQ(tls.requests().size(), 1u);

    ClientOptions missing;
    // A CA file that does not exist is reported when the client is created, not at the first
    // request.
    missing.extra_ca_file = tls.ca_pem_path().parent_path() / "absent.pem";
    EXPECT_FALSE(Client::create(missing).ok());
}

TEST_F(HttpClientTest, ProxyRouteFromTheEnvironment) {
    TestServer proxy({.proxy = true});
    server.route("/manifest.json", Reply::json("{}"));
    const std::string target = server.url("/manifest.json");

    // Upper-case HTTP_PROXY is honoured (libcurl alone would ignore it).
    env.set("HTTP_PROXY", proxy.url(""));
    // Each client in this test is created after the variables it depends on are set. Nothing here
    // shows whether an existing client would notice a later change.
    auto via = make_client().get(target);
    ASSERT_TRUE(via.ok()) << via.error();
    EXPECT_EQ(drain(*via), "{}");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A plain http request to a proxy carries the full URL as its target, not just the path.
    EXPECT_EQ(proxy.requests()[0].target, target);
    EXPECT_EQ(server.requests().size(), 1u);

    // The no-proxy mode and NO_PROXY both go direct.
    ClientOptions direct;
    direct.use_proxy = false;
    ASSERT_TRUE(make_client(direct).get(target).ok());
    env.set("NO_PROXY", "127.0.0.1");
    ASSERT_TRUE(make_client().get(target).ok());
    // The proxy still has only its first request. The server has three: the forwarded one and the
    // two direct ones.
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(server.requests().size(), 3u);
    env.unset("NO_PROXY");

    // Lower-case wins over upper-case; ALL_PROXY covers https through CONNECT.
    TestServer tls({.tls = true});
    tls.route("/x", Reply::with_status(200, "secure"));
    env.set("http_proxy", "http://127.0.0.1:1");  // nothing listens there
    env.set("ALL_PROXY", proxy.url(""));
    // HTTP_PROXY still names the working proxy, so only the dead lower-case one can make this
    // fail.
    auto wrong = make_client().get(target);
    EXPECT_FALSE(wrong.ok());
    ClientOptions trusted;
    trusted.extra_ca_file = tls.ca_pem_path();
    auto tunnelled = make_client(trusted).get(tls.url("/x"));
    ASSERT_TRUE(tunnelled.ok()) << tunnelled.error();
    EXPECT_EQ(drain(*tunnelled), "secure");
    // The failed attempt above never reached this proxy, so the second entry is the CONNECT. The
    // GET inside the tunnel is encrypted and leaves no entry of its own.
    ASSERT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(proxy.requests()[1].method, "CONNECT");
    EXPECT_EQ(proxy.requests()[1].target, "127.0.0.1:" + std::to_string(tls.port()));
}
