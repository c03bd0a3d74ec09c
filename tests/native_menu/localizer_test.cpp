// Localiser attempts against real peers: a loopback HTTP server for target
// lists, a scripted WebSocket peer for the protocol exchange, and real headless
// Chromium and Node inspectors for the injected scripts.
#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "devtools_peers.hpp"
#include "common/http_client.hpp"
#include "native_menu/localizer.hpp"
#include "native_menu/scripts.hpp"
#include "scoped_env.hpp"
#include "test_server.hpp"
#include "ws_peer.hpp"

namespace ambrel {
namespace {

using nlohmann::json;
using testing::Reply;
using testing::TestServer;

// Retries at once. The limits only guard against a hang: reading and checking
// 16 MiB, or a browser's answer, takes tens of seconds on a loaded machine. A
// case that tests a limit sets a short one of its own.
LocalizerOptions fast_options() {
    LocalizerOptions o;
    o.retry_delay = std::chrono::milliseconds(1);
    o.http_timeout = std::chrono::minutes(2);
    o.websocket_timeout = std::chrono::minutes(2);
    return o;
}

std::string page_target(const std::string& ws_url, const std::string& type = "page") {
    return json{{"type", type}, {"title", "T"}, {"url", "u"}, {"webSocketDebuggerUrl", ws_url}}.dump();
}

std::string evaluate_response(std::uint64_t id, const json& value) {
    return json{{"id", id}, {"result", {{"result", {{"type", "string"}, {"value", value}}}}}}.dump();
}

// Answers every command with a successful response carrying `report` as text.
peers::Script answer_with(const std::string& report) {
    return [report](const json& command) {
        return std::vector<peers::Frame>{peers::text(evaluate_response(command["id"], report))};
    };
}

// `n` zeros, separated by commas.
std::string zeros(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
    return out;
}

// The text message `text` followed by `padding` blanks, in frames of one byte each.
std::vector<peers::Frame> one_byte_frames(const std::string& text, std::size_t padding) {
    std::string head = peers::frame_header(0x01, 1) + text[0];
    for (std::size_t i = 1; i < text.size(); ++i) head += peers::frame_header(0x00, 1) + text[i];
    return {peers::raw(head), peers::raw(peers::frame_header(0x00, 1) + " ", padding - 1),
            peers::raw(peers::frame_header(0x80, 1) + " ")};
}

// The marker that ends a text cut from `bytes` bytes.
std::string cut_marker(std::size_t bytes) { return " ……（共 " + std::to_string(bytes) + " 字节，其余部分已省略）"; }

// `depth` arrays inside one another.
std::string deep_json(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class Localizer : public ::testing::Test {
protected:
    ScopedHome home;
};

TEST_F(Localizer, TargetListFailures) {
    struct Case {
        const char* name;
        Reply reply;
        std::string error;  // how the error begins
        bool targets_event;
    };
    const Case cases[] = {
        {"empty list", Reply::json("[]"), "没有找到 Codex 调试目标。", true},
        {"not json", Reply::json("<html>"), "读取 Codex 调试目标失败: ", false},
        {"object", Reply::json(R"({"type":"page"})"), "读取 Codex 调试目标失败: ", false},
        {"entry without type", Reply::json(R"([{"title":"x"}])"), "读取 Codex 调试目标失败: missing field `type`", false},
        {"no usable url", Reply::json(R"([{"type":"page","webSocketDebuggerUrl":""},{"type":"node"}])"),
         "没有找到 Codex 调试目标。", true},
        {"wss url, error status", Reply::with_status(500, "[" + page_target("wss://127.0.0.1:1/x") + "]"),
         "连接 Codex 调试 WebSocket 失败: ", true},
        // The error quotes the scheme by its first 256 bytes and its length.
        {"a scheme of 60,000 bytes", Reply::json("[" + page_target(std::string(60000, 's') + "://127.0.0.1:1/x") + "]"),
         "连接 Codex 调试 WebSocket 失败: unsupported URL scheme \"" + std::string(256, 's') + cut_marker(60000) +
             "\" (only ws:// is spoken)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(diagnostic_log_path());
        TestServer server;
        server.route("/json/list", c.reply);
        int built = 0;
        auto result = inject_locale_script(server.port(), is_page_target, [&] { ++built; return std::string("1"); },
                                           true, fast_options());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
        // No error text repeats what the peer sent at length.
        EXPECT_LE(result.error().size(), 512u) << result.error();
        EXPECT_EQ(peers::events_named("codex_localizer.targets").size(), c.targets_event ? 1u : 0u);
        // The script is built only once a target was chosen.
        EXPECT_EQ(built, c.error.rfind("连接 Codex 调试 WebSocket 失败: ", 0) == 0 ? 1 : 0);
    }
    auto targets = peers::events_named("codex_localizer.targets");
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0]["payload"]["targets"].dump(),
              R"([{"hasWebSocket":true,"title":"T","type":"page","url":"u"}])");

    // Nothing listening on the port.
    const auto closed_port = [] {
        TestServer s;
        return s.port();
    }();
    auto result = inject_locale_script(closed_port, is_page_target, [] { return std::string("1"); }, true, fast_options());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("连接 Codex 调试端口失败: ", 0), 0u) << result.error();
}

TEST_F(Localizer, TargetChoice) {
    peers::WsPeer wanted(answer_with(R"({"status":"ok"})"));
    peers::WsPeer other(answer_with(R"({"status":"ok"})"));
    TestServer server;
    // A differently cased type is not "node"; of the exact ones the first with a URL wins.
    server.route("/json/list", Reply::json("[" + page_target(other.url(), "Node") + "," +
                                           R"({"type":"node","webSocketDebuggerUrl":""},)" +
                                           page_target(wanted.url(), "node") + "," + page_target(other.url(), "node") +
                                           "]"));
    auto result = inject_locale_script(server.port(), is_node_target, [] { return std::string("S"); }, false,
                                       fast_options());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(wanted.received().size(), 1u);
    EXPECT_TRUE(other.received().empty());

    // No node target with a URL: the first target with one, whatever its type.
    server.route("/json/list", Reply::json(R"([{"type":"node"},)" + page_target(wanted.url()) + "]"));
    auto fallback = inject_locale_script(server.port(), is_node_target, [] { return std::string("S"); }, false,
                                         fast_options());
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(wanted.received().size(), 2u);
}

TEST_F(Localizer, CommandsSent) {
    peers::WsPeer peer(answer_with("{}"));
    TestServer server;
    server.route("/json/list", Reply::json("[" + page_target(peer.url()) + "]"));

    for (bool register_script : {false, true}) {
        auto result = inject_locale_script(server.port(), is_page_target, [] { return std::string("SCRIPT"); },
                                           register_script, fast_options());
        ASSERT_TRUE(result) << result.error();
    }
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 4u);
    const std::string evaluate =
        R"({"id":2,"method":"Runtime.evaluate","params":{"allowUnsafeEvalBlockedByCSP":true,"awaitPromise":true,)"
        R"("expression":"SCRIPT","returnByValue":true}})";
    EXPECT_EQ(got[0].dump(), evaluate);  // without registration: only id 2
    // A registration takes effect only with the page domain on.
    EXPECT_EQ(got[1].dump(), R"({"id":3,"method":"Page.enable","params":{}})");
    EXPECT_EQ(got[2].dump(), R"({"id":1,"method":"Page.addScriptToEvaluateOnNewDocument","params":{"source":"SCRIPT"}})");
    EXPECT_EQ(got[3].dump(), evaluate);
}

// Run by the test native_menu.name_lookup_deadline (with_silent_dns.sh), where
// the resolver asks 127.0.0.1:53 and the mounts are private; skipped anywhere else.
TEST(NameLookup, HasADeadline) {
    if (!std::getenv("AMBREL_SILENT_DNS")) GTEST_SKIP() << "needs the namespaces of with_silent_dns.sh";
    // Hold the resolver's port and never answer: a lookup that asks it waits.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    // A name too long for DNS is never sent to the resolver; its lookup waits
    // only where the hosts file never answers: a FIFO without a writer in its place.
    const auto fifo = std::filesystem::temp_directory_path() / ("ambrel-hosts-" + std::to_string(::getpid()));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    struct Case {
        const char* name;
        std::string url;
        bool silent_hosts_file;
        std::string error;
    };
    const Case cases[] = {
        {"a name asked of the resolver", "ws://peer.test:9/devtools/page/1", false,
         R"(name lookup of "peer.test" timed out)"},
        // The error quotes the name by its first 256 bytes and its length.
        {"a name of 60,000 bytes", "ws://" + std::string(60000, 'a') + ":9/devtools/page/1", true,
         "name lookup of \"" + std::string(256, 'a') + cut_marker(60000) + "\" timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.silent_hosts_file) {
            ASSERT_EQ(::mount(fifo.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        }
        auto connection = CdpConnection::open(c.url, std::chrono::milliseconds(300));
        if (c.silent_hosts_file) ::umount2("/etc/hosts", MNT_DETACH);
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error(), c.error);
    }
    std::filesystem::remove(fifo);
    ::close(fd);
}

TEST_F(Localizer, HandshakeHasADeadline) {
    // A handshake answer that trickles in for seconds, a byte every 50 ms, never ends.
    peers::TrickleServer peer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "X-Filler: " + std::string(200, 'a'));
    TestServer server;
    server.route("/json/list", Reply::json("[" + page_target(peer.url()) + "]"));
    auto options = fast_options();
    options.websocket_timeout = std::chrono::milliseconds(300);
    auto result = inject_locale_script(server.port(), is_page_target, [] { return std::string("S"); }, false, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "连接 Codex 调试 WebSocket 失败: The socket was closed due to a timeout");
}

TEST_F(Localizer, ResponseHandling) {
    const std::string ok = evaluate_response(2, "{}");
    const auto others = [](int n) {
        std::vector<peers::Frame> f;
        const std::string not_ours[] = {R"({"id":2.0})", R"({"id":"2"})", R"({"id":3})", R"({"method":"x"})", "[2]",
                                        R"({"id":-2})"};
        for (int i = 0; i < n; ++i) f.push_back(peers::text(not_ours[i % 6]));
        return f;
    };
    const auto with = [](std::vector<peers::Frame> f, peers::Frame last) {
        f.push_back(std::move(last));
        return f;
    };
    // The limit of each WebSocket step: short only in the rows that test it, where
    // the attempt must end at the limit; in all others beyond the wait for the
    // attempt below, so that an attempt that waits for its limit is seen.
    const auto limit = std::chrono::milliseconds(300);
    const auto guard = fast_options().websocket_timeout;
    struct Case {
        const char* name;
        std::vector<peers::Frame> frames;
        const char* error;  // nullptr: success
        std::chrono::milliseconds websocket_timeout;
    };
    const Case cases[] = {
        {"49 others, then the response", with(others(49), peers::text(ok)), nullptr, guard},
        {"50 others", others(50), "等待 Codex 汉化响应超时。", guard},
        {"binary frames count", with(with(others(48), peers::binary("x")), peers::text(ok)), nullptr, guard},
        {"binary frames count to 50", with(with(others(49), peers::binary("x")), peers::text(ok)),
         "等待 Codex 汉化响应超时。", guard},
        {"error null", {peers::text(R"({"id":2,"error":null})")}, "Codex 汉化命令返回错误: null", guard},
        {"error before exception",
         {peers::text(R"({"id":2,"error":{"message":"m","code":-1},"result":{"exceptionDetails":{}}})")},
         R"(Codex 汉化命令返回错误: {"code":-1,"message":"m"})", guard},
        {"exception", {peers::text(R"({"id":2,"result":{"exceptionDetails":null}})")}, "Codex 汉化脚本执行异常。", guard},
        {"result a number", {peers::text(R"({"id":2,"result":5})")}, nullptr, guard},
        {"text not json", {peers::text("{oops"), peers::text(ok)}, "解析 Codex 汉化响应失败: ", guard},
        {"error nested 100000 deep", {peers::text(R"({"id":2,"error":)" + deep_json(100000) + "}")},
         "解析 Codex 汉化响应失败: JSON nested deeper than 128 levels", guard},
        {"other message nested 100000 deep", {peers::text(deep_json(100000)), peers::text(ok)},
         "解析 Codex 汉化响应失败: JSON nested deeper than 128 levels", guard},
        // The response is built as a value only within a bound of values; other
        // messages are never built.
        {"response of 65536 values", {peers::text(R"({"id":2,"result":[)" + zeros(65533) + "]}")}, nullptr, guard},
        {"response of 65537 values", {peers::text(R"({"id":2,"result":[)" + zeros(65534) + "]}")},
         "解析 Codex 汉化响应失败: response holds more than 65536 JSON values", guard},
        {"other message of a million values", {peers::text("[" + zeros(1000000) + "]"), peers::text(ok)}, nullptr, guard},
        {"close", {peers::close_frame()}, "读取 Codex 汉化响应失败: ", guard},
        {"silence", {}, "读取 Codex 汉化响应失败: ", limit},
        // Control messages count like any other; Beast answers them inside a read.
        {"ping among 50", with(with(others(48), peers::ping()), peers::text(ok)), nullptr, guard},
        {"ping as the 50th", with(with(others(49), peers::ping()), peers::text(ok)), "等待 Codex 汉化响应超时。", guard},
        {"pong as the 50th", with(with(others(49), peers::pong()), peers::text(ok)), "等待 Codex 汉化响应超时。", guard},
        {"close as the 49th", with(others(48), peers::close_frame()), "读取 Codex 汉化响应失败: ", guard},
        {"close as the 50th", with(others(49), peers::close_frame()), "等待 Codex 汉化响应超时。", guard},
        // Each message read has a deadline of its own: a response that trickles
        // in over seconds runs out of time although bytes keep coming.
        {"response trickled", {peers::trickle(ok)}, "读取 Codex 汉化响应失败: The socket was closed due to a timeout", limit},
        // However it is framed: 16 MiB of one-byte frames, each read at once.
        {"the response in 16 MiB of one-byte frames", one_byte_frames(ok, (16u << 20) - 64),
         "读取 Codex 汉化响应失败: The socket was closed due to a timeout", limit},
        {"endless empty continuation frames",
         {peers::raw(peers::frame_header(0x01, 1) + "{"), peers::raw(peers::frame_header(0x00, 0), 0)},
         "读取 Codex 汉化响应失败: The socket was closed due to a timeout", limit},
        // A broken frame or a close, then silence on an open connection: the
        // attempt ends with the reason and drops the socket, without waiting.
        {"a frame with RSV1 set, then silence", {peers::raw(peers::frame_header(0xc1, 1) + "x")},
         "读取 Codex 汉化响应失败: The WebSocket frame contained illegal reserved bits", guard},
        {"a text frame holding 0xFF, then silence", {peers::raw(peers::frame_header(0x81, 1) + "\xff")},
         "读取 Codex 汉化响应失败: The WebSocket frame payload was not valid utf8", guard},
        {"a close frame, then silence", {peers::raw(peers::frame_header(0x88, 2) + "\x03\xe8")},
         "读取 Codex 汉化响应失败: The WebSocket stream was gracefully closed at both endpoints", guard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = fast_options();
        options.websocket_timeout = c.websocket_timeout;
        // Declared first, so that the peer lets go of the connection before the
        // attempt is waited for, should the attempt hang.
        std::future<Result<json>> attempt;
        peers::WsPeer peer([&](const json&) { return c.frames; });
        TestServer server;
        server.route("/json/list", Reply::json("[" + page_target(peer.url()) + "]"));
        const auto start = std::chrono::steady_clock::now();
        attempt = std::async(std::launch::async, [&] {
            return inject_locale_script(server.port(), is_page_target, [] { return std::string("S"); }, false, options);
        });
        // Only a guard against a hang.
        if (attempt.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the attempt has not ended after 60 s";
            continue;
        }
        auto result = attempt.get();
        std::cout << c.name << ": the attempt ended after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
                  << " ms\n";
        if (!c.error) {
            EXPECT_TRUE(result) << result.error();
        } else if (result) {
            ADD_FAILURE() << "the attempt succeeded";
        } else {
            EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
        }
    }

    // A failed registration ends the attempt before Runtime.evaluate.
    peers::WsPeer peer([](const json& command) {
        return std::vector<peers::Frame>{peers::text(command["id"] == 1 ? R"({"id":1,"error":"no"})" : R"({"id":3,"result":{}})")};
    });
    TestServer server;
    server.route("/json/list", Reply::json("[" + page_target(peer.url()) + "]"));
    auto result =
        inject_locale_script(server.port(), is_page_target, [] { return std::string("S"); }, true, fast_options());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), R"(Codex 汉化命令返回错误: "no")");
    EXPECT_EQ(peer.received().size(), 2u);
}

// The lines of the diagnostics log, each with its line feed.
std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::istringstream in(peers::read_text_file(diagnostic_log_path()));
    for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
    return out;
}

// The most bytes of a line of the log for each localiser event.
std::size_t record_bound(const std::string& event) {
    if (event == "codex_localizer.targets") return kMaxTargetsRecordBytes;
    if (event == "codex_localizer.retry") return kMaxRetryRecordBytes;
    if (event == "codex_localizer.success") return kMaxSuccessRecordBytes;
    return kMaxFailedRecordBytes;
}

// A list of 1000 targets (the most read) whose first 16, those summarised, have
// titles and URLs of `text`; the others are small.
std::string list_with_texts(const std::string& ws_url, const std::string& text) {
    std::string body = "[";
    for (int i = 0; i < 1000; ++i) {
        if (i) body += ",";
        body += json{{"type", "node"}, {"title", i < 16 ? text : "t"}, {"url", i < 16 ? text : "u"},
                     {"webSocketDebuggerUrl", ws_url}}.dump();
    }
    return body + "]";
}

// Peers that send megabytes of text in every place where text reaches the log: the
// log stays small, and every record keeps its keys and its meaning.
TEST_F(Localizer, HostilePeersCannotFillTheLog) {
    const std::string marker_end = " 字节，其余部分已省略）";
    const auto cut = [&](const json& text) {
        const auto s = text.get<std::string>();
        return s.size() > marker_end.size() && s.compare(s.size() - marker_end.size(), marker_end.size(), marker_end) == 0;
    };
    const std::string big_error = R"({"id":2,"error":")" + std::string(4 << 20, 'e') + R"("})";
    const std::string big_report = json{{"status", "ok"}, {"untranslatedSystemUi", {std::string(1 << 20, 'r')}}}.dump();
    // Control characters take six bytes each in the log (\u0001).
    const std::string controls(8192, '\x01');
    const std::string control_error = json{{"id", 2}, {"error", std::string(1 << 20, '\x01')}}.dump();
    const std::string control_report =
        json{{"status", "ok"}, {"untranslatedSystemUi", {std::string(1 << 20, '\x01')}}}.dump();
    // 1000 targets (the most read) with 8 KiB titles and URLs.
    const auto long_texts = [](const std::string& ws_url) {
        std::string body = "[";
        for (int i = 0; i < 1000; ++i) {
            if (i) body += ",";
            body += json{{"type", "node"}, {"title", std::string(8192, 't')}, {"url", std::string(8192, 'u')},
                         {"webSocketDebuggerUrl", ws_url}}.dump();
        }
        return body + "]";
    };
    const auto control_texts = [&](const std::string& ws_url) { return list_with_texts(ws_url, controls); };
    const json long_summary{{"hasWebSocket", true},
                            {"title", std::string(1024, 't') + cut_marker(8192)},
                            {"type", "node"},
                            {"url", std::string(1024, 'u') + cut_marker(8192)}};
    // 170 escapes of six bytes fit in 1 KiB.
    const json control_summary{{"hasWebSocket", true},
                               {"title", std::string(170, '\x01') + cut_marker(8192)},
                               {"type", "node"},
                               {"url", std::string(170, '\x01') + cut_marker(8192)}};
    struct Case {
        const char* name;
        std::function<std::string(const std::string& ws_url)> list;
        peers::Script answer;
        std::vector<std::string> events;
        const char* message;  // how each retry's message begins
        bool message_cut;
        json summary;            // each of the 16 summaries
        std::string report;      // the report's text, when the attempt succeeds
    };
    const Case cases[] = {
        {"16 MiB of tiny targets",
         [](const std::string&) {
             std::string body = "[";
             while (body.size() < (16u << 20) - 20) body += R"({"type":"x"},)";
             body.back() = ']';
             return body;
         },
         answer_with("{}"),
         {"codex_localizer.retry", "codex_localizer.retry", "codex_localizer.failed"},
         "读取 Codex 调试目标失败: invalid length, expected at most 1000 elements at line 1 column ", false, nullptr, ""},
        {"long texts, then a 4 MiB error", long_texts,
         [&](const json&) { return std::vector<peers::Frame>{peers::text(big_error)}; },
         {"codex_localizer.targets", "codex_localizer.retry", "codex_localizer.targets", "codex_localizer.retry",
          "codex_localizer.failed"},
         "Codex 汉化命令返回错误: \"eeee", true, long_summary, ""},
        {"a 1 MiB report", long_texts, answer_with(big_report), {"codex_localizer.targets", "codex_localizer.success"},
         nullptr, false, long_summary, big_report},
        {"control characters, then an error of them", control_texts,
         [&](const json&) { return std::vector<peers::Frame>{peers::text(control_error)}; },
         {"codex_localizer.targets", "codex_localizer.retry", "codex_localizer.targets", "codex_localizer.retry",
          "codex_localizer.failed"},
         "Codex 汉化命令返回错误: \"\\u0001\\u0001", true, control_summary, ""},
        {"a report of control characters", control_texts, answer_with(control_report),
         {"codex_localizer.targets", "codex_localizer.success"}, nullptr, false, control_summary, control_report},
    };
    auto options = fast_options();
    options.attempts = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(diagnostic_log_path());
        peers::WsPeer peer(c.answer);
        TestServer server;
        server.route("/json/list", Reply::json(c.list(peer.url())));
        run_localizer({"native-menu", server.port(), is_node_target, [] { return std::string("S"); }, false, options});

        // Two attempts' records: under 128 KiB where the peer sent megabytes for each.
        const auto bytes = std::filesystem::file_size(diagnostic_log_path());
        EXPECT_LT(bytes, 128u * 1024) << bytes;
        EXPECT_EQ(peers::event_names(), c.events);
        const auto keys = [](const json& payload) {
            std::vector<std::string> out;
            for (const auto& [key, value] : payload.items()) out.push_back(key);
            return out;
        };
        // Each line, as written, within its record's bound.
        for (const auto& line : log_lines()) {
            const auto event = json::parse(line)["event"].get<std::string>();
            EXPECT_LE(line.size(), record_bound(event)) << event;
        }
        for (const auto& record : peers::log_events()) {
            const auto& payload = record["payload"];
            if (record["event"] == "codex_localizer.targets") {
                EXPECT_EQ(keys(payload), (std::vector<std::string>{"omittedTargets", "port", "targets"}));
                EXPECT_EQ(payload["omittedTargets"], 1000 - 16);
                ASSERT_EQ(payload["targets"].size(), 16u);
                for (const auto& summary : payload["targets"]) EXPECT_EQ(summary, c.summary);
            } else if (record["event"] == "codex_localizer.retry") {
                EXPECT_EQ(keys(payload), (std::vector<std::string>{"attempt", "message", "name", "port"}));
                const auto message = payload["message"].get<std::string>();
                if (!c.message) {
                    ADD_FAILURE() << "a retry that the case does not expect: " << message.substr(0, 200);
                    continue;
                }
                EXPECT_EQ(message.rfind(c.message, 0), 0u) << message.substr(0, 200);
                EXPECT_EQ(cut(payload["message"]), c.message_cut);
                EXPECT_LE(message.size(), 1100u);
            } else if (record["event"] == "codex_localizer.success") {
                EXPECT_EQ(keys(payload), (std::vector<std::string>{"attempt", "name", "port", "report"}));
                // The report's text, cut, in place of the value: a beginning of
                // that text whose escaped form fills the bound.
                const auto logged = payload["report"].get<std::string>();
                const auto marker = cut_marker(c.report.size());
                ASSERT_GT(logged.size(), marker.size());
                ASSERT_EQ(logged.substr(logged.size() - marker.size()), marker);
                const auto kept = logged.substr(0, logged.size() - marker.size());
                EXPECT_EQ(c.report.rfind(kept, 0), 0u) << logged.substr(0, 200);
                const auto escaped = json(kept).dump().size() - 2;
                EXPECT_LE(escaped, kMaxLoggedReportBytes);
                EXPECT_GT(escaped, kMaxLoggedReportBytes - 6);
            } else {
                EXPECT_EQ(keys(payload), (std::vector<std::string>{"attempts", "name", "port"}));
            }
        }
    }

    // Both localisers of one launch through all their attempts against such a
    // peer: what the log gets stays within the stated bound of two jobs.
    std::filesystem::remove(diagnostic_log_path());
    peers::WsPeer peer([&](const json&) { return std::vector<peers::Frame>{peers::text(control_error)}; });
    TestServer server;
    server.route("/json/list", Reply::json(control_texts(peer.url())));
    auto whole = fast_options();
    ASSERT_EQ(whole.attempts, 30);
    std::thread menu(run_localizer, LocalizerJob{"native-menu", server.port(), is_node_target,
                                                 [] { return std::string("S"); }, false, whole});
    std::thread page(run_localizer, LocalizerJob{"renderer-locale", server.port(), is_page_target,
                                                 [] { return std::string("S"); }, false, whole});
    menu.join();
    page.join();
    EXPECT_EQ(peers::events_named("codex_localizer.targets").size(), 60u);
    EXPECT_EQ(peers::events_named("codex_localizer.retry").size(), 60u);
    EXPECT_EQ(peers::events_named("codex_localizer.failed").size(), 2u);
    const auto total = std::filesystem::file_size(diagnostic_log_path());
    std::cout << "log of two localisers, 30 attempts each: " << total << " bytes (bound "
              << 2 * kMaxLocalizerJobLogBytes << ")\n";
    EXPECT_LE(total, 2 * kMaxLocalizerJobLogBytes);
}

// What a child process that ran `work` under a limit of its address space gave
// back: the text that `work` returned, or how the child ended; and how far its
// resident memory rose above what it had at the start.
struct ChildRun {
    std::string text;
    long peak_kib = 0;
};

long status_kib(const char* field) {
    std::istringstream in(peers::read_text_file("/proc/self/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
}

// Set before this process starts any thread, so that a child forked below grows
// its address space for all that it allocates: one malloc arena (an allocation
// refused by the limit is otherwise retried in another thread's arena, whose
// space was reserved before the limit), and every large block a mapping of its
// own that goes when freed (glibc otherwise raises the threshold after a large
// block is freed, and the test texts built and dropped here leave the heap with
// hundreds of MiB free).
const bool kMallocForMemoryLimits = [] {
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return true;
}();

// Runs `work` in a forked child whose address space may grow by at most
// `budget` bytes beyond its size at the start.
ChildRun run_with_memory_limit(std::size_t budget, const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return {"no pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        malloc_trim(0);  // memory that the parent freed is not there to be reused unseen
        const long start_kib = status_kib("VmSize:");
        const rlimit limit{static_cast<rlim_t>(start_kib) * 1024 + budget,
                           static_cast<rlim_t>(start_kib) * 1024 + budget};
        ::setrlimit(RLIMIT_AS, &limit);
        peers::write_text_file("/proc/self/clear_refs", "5");  // the peak restarts from here
        const long rss_kib = status_kib("VmRSS:");
        std::string text;
        try {
            text = work();
        } catch (const std::exception& e) {
            text = std::string("uncaught ") + e.what();
        }
        text = std::to_string(status_kib("VmHWM:") - rss_kib) + "\n" + text;
        const ssize_t n = ::write(fds[1], text.data(), text.size());
        ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return {"the child ended by signal " + std::to_string(WTERMSIG(status))};
    if (WEXITSTATUS(status) != 0 || out.find('\n') == std::string::npos) {
        return {"the child exited with " + std::to_string(WEXITSTATUS(status))};
    }
    return {out.substr(out.find('\n') + 1), std::stol(out.substr(0, out.find('\n')))};
}

// The largest WebSocket message that the localiser reads.
constexpr std::size_t kMessage = std::size_t{16} << 20;

// Texts that a hostile peer can make large: one attempt against each, with the
// reading of its report as the localiser does it, runs in a child whose address
// space may grow by 160 MiB, and ends as it should.
TEST_F(Localizer, HostileMessagesStayWithinAMemoryBound) {
    constexpr std::size_t kBudget = std::size_t{160} << 20;
    const std::string ok = evaluate_response(2, R"({"status":"ok"})");
    // A JSON array of `item` repeated up to `size` bytes in all.
    const auto array_of = [](const std::string& before, const std::string& item, const std::string& after,
                             std::size_t size = kMessage) {
        std::string text = before + "[";
        while (text.size() + item.size() + after.size() + 2 < size) text += item + ",";
        text.back() = ']';
        return text + after;
    };
    const std::string empty_objects = array_of("", "{}", "");
    const std::string zero_numbers = array_of("", "0", "");
    const std::string awaited_objects = array_of(R"({"id":2,"result":)", "{}", "}");
    const std::string long_string = R"({"id":1,"x":")" + std::string(kMessage - 20, 's') + R"("})";
    const std::string long_url = "ws://127.0.0.1:1/" + std::string(8u << 20, 'p');
    // Texts whose one token fills the message: the reader's error must not repeat it.
    const std::string long_number = R"({"id":1,"x":)" + std::string(kMessage - 20, '1') + "}";
    const std::string long_exponent = R"({"id":1,"x":1e)" + std::string(kMessage - 20, '9') + "}";
    const std::string bad_escape = R"({"id":1,"x":")" + std::string(kMessage - 20, 's') + R"(\q"})";
    const std::string long_entry = R"([")" + std::string(kMessage - 20, 's') + R"("])";
    struct Case {
        const char* name;
        std::vector<peers::Frame> frames;
        std::string list;    // the target list; empty: one page target of the peer
        const char* result;  // how the attempt's error begins; "ok": success
        bool short_error;    // the whole error text is short, whatever the peer sent
    };
    const Case cases[] = {
        {"the response alone", {peers::text(ok)}, "", "ok", false},
        {"16 MiB of empty objects, not awaited", {peers::text(empty_objects), peers::text(ok)}, "", "ok", false},
        {"16 MiB of zeros, not awaited", {peers::text(zero_numbers), peers::text(ok)}, "", "ok", false},
        {"a 16 MiB string, not awaited", {peers::text(long_string), peers::text(ok)}, "", "ok", false},
        {"the response holding a 16 MiB error text", {peers::text(R"({"id":2,"error":")" + long_string.substr(13))},
         "", "Codex 汉化命令返回错误: \"sss", false},
        {"the response holding 16 MiB of empty objects", {peers::text(awaited_objects)}, "",
         "解析 Codex 汉化响应失败: response holds more than 65536 JSON values", true},
        {"a report of 16 MiB of empty objects",
         {peers::text(evaluate_response(2, array_of("", "{}", "", kMessage - 100)))}, "",
         "解析 Codex 汉化报告失败: report holds more than 65536 JSON values", true},
        {"a 16 MiB number, not awaited", {peers::text(long_number), peers::text(ok)}, "",
         "解析 Codex 汉化响应失败: number longer than 1024 bytes at line 1 column 13", true},
        {"a 16 MiB exponent, not awaited", {peers::text(long_exponent), peers::text(ok)}, "",
         "解析 Codex 汉化响应失败: number longer than 1024 bytes at line 1 column 13", true},
        {"a 16 MiB string ending in a bad escape, not awaited", {peers::text(bad_escape), peers::text(ok)}, "",
         "解析 Codex 汉化响应失败: invalid escape at line 1 column ", true},
        {"an 8 MiB webSocketDebuggerUrl", {}, "[" + page_target(long_url) + "]",
         "读取 Codex 调试目标失败: invalid length, expected a string of at most 65536 bytes at line 1 column ", true},
        {"a target list holding one 16 MiB string", {}, long_entry,
         "读取 Codex 调试目标失败: invalid type: string \"sss", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peers::WsPeer peer([&](const json&) { return c.frames; });
        TestServer server;
        server.route("/json/list", Reply::json(c.list.empty() ? "[" + page_target(peer.url()) + "]" : c.list));
        const auto run = run_with_memory_limit(kBudget, [&] {
            const auto start = std::chrono::steady_clock::now();
            auto result = inject_locale_script(server.port(), is_page_target, [] { return std::string("S"); }, false,
                                               fast_options());
            // A successful attempt's report is read as the localiser reads it.
            std::string text = result ? "ok " + parse_script_report(*result).dump() : result.error();
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            return std::to_string(ms) + " " + std::to_string(text.size()) + " " + text.substr(0, 200);
        });
        std::istringstream fields(run.text);
        long ms = -1;
        std::size_t error_bytes = 0;
        std::string text = run.text;  // what the child gave when it ended without an answer
        if (fields >> ms >> error_bytes) {
            fields.get();
            std::getline(fields, text, '\0');
        }
        std::cout << c.name << ": resident memory rose by " << run.peak_kib / 1024 << " MiB, the attempt took " << ms
                  << " ms\n";
        EXPECT_EQ(text.rfind(c.result, 0), 0u) << text;
        if (c.short_error) {
            EXPECT_LE(error_bytes, 512u) << text;
        }
    }
}

// An attempt that runs out of memory is a failed attempt like any other: it is
// logged as a retry, and the job goes on to its end.
TEST_F(Localizer, AnAttemptOutOfMemoryIsARetry) {
    const std::string big_error = R"({"id":2,"error":")" + std::string(kMessage - 20, 'e') + R"("})";
    peers::WsPeer peer([&](const json&) { return std::vector<peers::Frame>{peers::text(big_error)}; });
    TestServer server;
    server.route("/json/list", Reply::json("[" + page_target(peer.url()) + "]"));
    auto options = fast_options();
    options.attempts = 1;
    // Enough for the connection and the message, not for the error text made of it.
    const auto run = run_with_memory_limit(std::size_t{48} << 20, [&] {
        run_localizer({"native-menu", server.port(), is_page_target, [] { return std::string("S"); }, false, options});
        std::string out;
        for (const auto& record : peers::log_events()) out += record["event"].get<std::string>() + " " + record["payload"].value("message", "") + "\n";
        return out;
    });
    EXPECT_EQ(run.text, "codex_localizer.targets \ncodex_localizer.retry Codex 汉化尝试失败: 内存不足\ncodex_localizer.failed \n");
}

TEST(ScriptReport, Table) {
    const std::pair<json, std::string> cases[] = {
        {json::parse(evaluate_response(2, R"({"status":"ok","changed":3})")), R"({"changed":3,"status":"ok"})"},
        {json::parse(evaluate_response(2, " [1] \n")), "[1]"},
        {json::parse(evaluate_response(2, "not json")), R"({"status":"no-report"})"},
        {json::parse(evaluate_response(2, "{} {}")), R"({"status":"no-report"})"},
        {json::parse(evaluate_response(2, 7)), R"({"status":"no-report"})"},
        {json::parse(R"({"id":2,"result":{"result":{"type":"undefined"}}})"), R"({"status":"no-report"})"},
        {json::parse(R"({"id":2,"result":5})"), R"({"status":"no-report"})"},
        // Nesting beyond the common limit is no report; the text is never recursed into.
        {json::parse(evaluate_response(2, deep_json(100000))), R"({"status":"no-report"})"},
        {json::parse(evaluate_response(2, deep_json(128))), deep_json(128)},
        // A report is built within the bound of values of a response.
        {json::parse(evaluate_response(2, "[" + zeros(65535) + "]")), "[" + zeros(65535) + "]"},
        {json::parse(evaluate_response(2, "[" + zeros(65536) + "]")), R"({"status":"no-report"})"},
    };
    for (const auto& [response, report] : cases) EXPECT_EQ(parse_script_report(response).dump(), report) << response;
}

TEST_F(Localizer, RunLoopEvents) {
    // Nothing listens: every attempt fails, then the job gives up.
    const auto closed_port = [] {
        TestServer s;
        return s.port();
    }();
    auto options = fast_options();
    options.attempts = 3;
    run_localizer({"native-menu", closed_port, is_node_target, [] { return std::string("S"); }, false, options});
    EXPECT_EQ(peers::event_names(), (std::vector<std::string>{"codex_localizer.retry", "codex_localizer.retry",
                                                              "codex_localizer.retry", "codex_localizer.failed"}));
    auto retry = peers::events_named("codex_localizer.retry").back()["payload"];
    EXPECT_EQ(retry["attempt"], 3);
    EXPECT_EQ(retry["name"], "native-menu");
    EXPECT_EQ(retry["port"], closed_port);
    EXPECT_EQ(retry["message"].get<std::string>().rfind("连接 Codex 调试端口失败: ", 0), 0u) << retry["message"];
    EXPECT_EQ(peers::events_named("codex_localizer.failed")[0]["payload"].dump(),
              R"({"attempts":3,"name":"native-menu","port":)" + std::to_string(closed_port) + "}");

    // Success on the first attempt: the report is recorded whole.
    std::filesystem::remove(diagnostic_log_path());
    peers::WsPeer peer(answer_with(R"({"status":"ok","changed":3})"));
    TestServer server;
    server.route("/json/list", Reply::json("[" + page_target(peer.url(), "node") + "]"));
    run_localizer({"native-menu", server.port(), is_node_target, [] { return std::string("S"); }, false, options});
    EXPECT_EQ(peers::event_names(), (std::vector<std::string>{"codex_localizer.targets", "codex_localizer.success"}));
    EXPECT_EQ(peers::events_named("codex_localizer.success")[0]["payload"].dump(),
              R"({"attempt":1,"name":"native-menu","port":)" + std::to_string(server.port()) +
                  R"(,"report":{"changed":3,"status":"ok"}})");
}

TEST_F(Localizer, PageScriptInChromium) {
    peers::Chromium chromium(home.root() / "chromium");
    ASSERT_NE(chromium.port(), 0);
    // The page may still be loading right after start-up: wait for it.
    ASSERT_TRUE(peers::wait_until([&] { return peers::evaluate_in_page(chromium.port(), R"(document.readyState + !!document.getElementById("pre"))") ==
               "completetrue";
    }));

    auto first = inject_locale_script(chromium.port(), is_page_target, build_renderer_locale_script, true, fast_options());
    ASSERT_TRUE(first) << first.error();
    const auto report = parse_script_report(*first);
    EXPECT_EQ(report["status"], "ok");
    EXPECT_EQ(report["locale"], "zh-CN");
    EXPECT_EQ(report["navigationFallback"], true);
    EXPECT_EQ(report["translatedCount"], 0);  // the pass before it already translated everything
    const auto ui = report["untranslatedSystemUi"];
    EXPECT_NE(std::find(ui.begin(), ui.end(), "MCP 服务器"), ui.end()) << ui;
    EXPECT_NE(std::find(ui.begin(), ui.end(), "Unlisted words"), ui.end()) << ui;
    EXPECT_EQ(std::find(ui.begin(), ui.end(), "Plain words"), ui.end()) << ui;  // inside <pre>
    EXPECT_EQ(std::find(ui.begin(), ui.end(), "Settings"), ui.end()) << ui;

    const auto texts = peers::evaluate_in_page(chromium.port(), R"(JSON.stringify({
        settings: document.getElementById("settings").textContent,
        view: document.getElementById("view").textContent,
        git: document.getElementById("git").textContent,
        searchTitle: document.getElementById("search").title,
        search: document.getElementById("search").textContent,
        placeholder: document.getElementById("field").placeholder,
        area: document.getElementById("area").value,
        editable: document.getElementById("editable").textContent,
        editableEmpty: document.getElementById("editable-empty").textContent,
        total: window.__ambrelCodexNavigationTranslationCount,
        language: navigator.language,
        languages: navigator.languages}))");
    EXPECT_EQ(json::parse(texts.get<std::string>()),
              json::parse(R"({"settings":"  设置  ","view":"查看","git":"Git","searchTitle":"搜索对话","search":"搜索",
                              "placeholder":"输入你的任务","area":"Settings","editable":"Settings","editableEmpty":"设置",
                              "total":7,"language":"zh-CN","languages":["zh-CN","zh","en-US","en"]})"));

    // A second evaluation in the same document: "reapplied", one observer, and
    // later changes are translated by that observer.
    auto second = inject_locale_script(chromium.port(), is_page_target, build_renderer_locale_script, true, fast_options());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(parse_script_report(*second)["status"], "reapplied");
    peers::evaluate_in_page(chromium.port(), R"(const s = document.createElement("span"); s.id = "late";
        s.textContent = "Reset memories"; document.body.appendChild(s); 1)");
    EXPECT_TRUE(peers::wait_until(
        [&] { return peers::evaluate_in_page(chromium.port(), R"(document.getElementById("late").textContent)") == "重置记忆"; }));

    // A feature-flag root assigned after the evaluation is patched by the setter.
    const auto flags = peers::evaluate_in_page(chromium.port(), R"((() => {
        const client = { getDynamicConfig: (name) => ({ value: { keep: 1 }, get: (k, f) => f }) };
        window.__STATSIG__ = { firstInstance: client };
        const c = window.__STATSIG__.firstInstance.getDynamicConfig("72216192");
        const other = window.__STATSIG__.firstInstance.getDynamicConfig("1");
        return JSON.stringify([c.get("enable_i18n", false), c.get("locale_source", "x"), c.value, other.get("enable_i18n", false)]);
    })())");
    EXPECT_EQ(flags, R"([true,"SYSTEM",{"keep":1,"enable_i18n":true,"locale_source":"SYSTEM"},false])");
}

// What a Chromium peer's page shows: its document, language and one menu text.
json page_state(std::uint16_t port) {
    const auto text = peers::evaluate_in_page(port, R"(JSON.stringify({
        href: location.href, ready: document.readyState, marked: window.__marked === 1,
        language: navigator.language, settings: document.getElementById("settings")?.textContent ?? null}))");
    // An evaluation that meets a navigation gives no text: an empty state.
    return text.is_string() ? json::parse(text.get<std::string>()) : json::object();
}

// A whole page localiser job on a thread of its own. After its success the job
// keeps the page session open, so the thread ends only when the browser goes:
// the browser is stopped before the thread is joined, also when a failed
// assertion leaves the test early.
class PageJob {
public:
    explicit PageJob(peers::Chromium& browser)
        : browser_(browser),
          thread_(run_localizer, LocalizerJob{"renderer-locale", browser.port(), is_page_target,
                                              build_renderer_locale_script, true, fast_options()}) {}
    ~PageJob() {
        browser_.stop();
        thread_.join();
    }

private:
    peers::Chromium& browser_;
    std::thread thread_;
};

bool localiser_succeeded() { return !peers::events_named("codex_localizer.success").empty(); }

TEST_F(Localizer, PageStaysChineseAfterReloads) {
    peers::Chromium chromium(home.root() / "chromium");
    ASSERT_NE(chromium.port(), 0);
    ASSERT_TRUE(peers::wait_until([&] { return page_state(chromium.port())["settings"] == "  Settings  "; }));
    {
        PageJob job(chromium);
        ASSERT_TRUE(peers::wait_until(localiser_succeeded)) << peers::read_text_file(diagnostic_log_path());
        for (int reload = 1; reload <= 2; ++reload) {
            SCOPED_TRACE(reload);
            // Mark the document, then reload it: the new one carries no mark.
            peers::evaluate_in_page(chromium.port(), "window.__marked = 1; setTimeout(() => location.reload(), 0); 1");
            ASSERT_TRUE(peers::wait_until([&] {
                const auto state = page_state(chromium.port());
                return state.value("ready", "") == "complete" && state.value("marked", true) == false &&
                       !state["settings"].is_null();
            }))
                << page_state(chromium.port());
            // Set by the registered script before the page's own code runs.
            EXPECT_EQ(page_state(chromium.port())["language"], "zh-CN");
            EXPECT_TRUE(peers::wait_until([&] { return page_state(chromium.port())["settings"] == "  设置  "; }))
                << page_state(chromium.port());
        }
        chromium.stop();  // the page session closes, and the job's thread ends
    }
    EXPECT_EQ(peers::event_names(), (std::vector<std::string>{"codex_localizer.targets", "codex_localizer.success"}));
}

TEST_F(Localizer, PageServedLateTurnsChineseOnceItLoads) {
    TestServer server;
    Reply late;
    late.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    late.body = peers::kEnglishPage;
    late.stall_before_head = std::chrono::seconds(4);
    server.route("/page.html", late);
    peers::Chromium chromium(home.root() / "chromium", server.url("/page.html"));
    ASSERT_NE(chromium.port(), 0);
    {
        // The job reaches the page target while its document is still the blank one.
        PageJob job(chromium);
        ASSERT_TRUE(peers::wait_until(localiser_succeeded)) << peers::read_text_file(diagnostic_log_path());
        ASSERT_TRUE(peers::wait_until([&] {
            const auto state = page_state(chromium.port());
            return state.value("href", "") == server.url("/page.html") && state.value("ready", "") == "complete";
        }))
            << page_state(chromium.port());
        EXPECT_EQ(page_state(chromium.port())["language"], "zh-CN");
        EXPECT_TRUE(peers::wait_until([&] { return page_state(chromium.port())["settings"] == "  设置  "; }))
            << page_state(chromium.port());
        chromium.stop();
    }
}

TEST_F(Localizer, MenuScriptInNode) {
    peers::NodeInspector node(home.root() / "node", /*with_electron=*/true);
    auto first = inject_locale_script(node.port(), is_node_target, build_native_menu_script, false, fast_options());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(parse_script_report(*first).dump(), R"({"changed":8,"status":"ok"})");
    EXPECT_EQ(json::parse(peers::read_text_file(home.root() / "node" / "labels.json")),
              json::parse(R"(["文件","新建窗口","设置...", " Settings...","退出 Codex","视图","放大","Unknown Entry",
                              "帮助","更新内容"])"));
    // Again in the same process: nothing left to change.
    auto second = inject_locale_script(node.port(), is_node_target, build_native_menu_script, false, fast_options());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(parse_script_report(*second).dump(), R"({"changed":0,"status":"ok"})");

    peers::NodeInspector bare(home.root() / "bare", /*with_electron=*/false);
    auto skipped = inject_locale_script(bare.port(), is_node_target, build_native_menu_script, false, fast_options());
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(parse_script_report(*skipped).dump(), R"({"status":"skipped"})");
}

}  // namespace
}  // namespace ambrel
