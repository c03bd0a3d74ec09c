#include "native_menu/localizer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "common/json_text.hpp"
#include "common/url.hpp"
#include "diagnostics/diagnostics.hpp"

namespace ambrel {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Largest target-list body read; a real list is a few KiB.
constexpr std::size_t kMaxTargetListBytes = 16 * 1024 * 1024;
// Largest WebSocket message read; the reply to Runtime.evaluate carries the
// script's report, a few KiB.
constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// Messages read while waiting for one command's response.
constexpr int kMaxMessagesPerCommand = 50;
// Most bytes of a text from the peer that an error text quotes.
constexpr std::size_t kMaxQuotedPeerBytes = 256;

// A text from the peer (a URL's scheme, a host name) as an error quotes it: in
// double quotes, whole when it fits in 256 bytes, else its beginning within them
// on a character boundary and the marker " ……（共 N 字节，其余部分已省略）" with
// its whole length (cut_log_text, which counts a byte as the log writes it).
std::string quote_peer_text(std::string_view text) {
    return "\"" + cut_log_text(text, kMaxQuotedPeerBytes) + "\"";
}

// The text at /result/result/value of a response, when there is one.
std::optional<std::string_view> report_text(const nlohmann::json& response) {
    static const nlohmann::json::json_pointer pointer("/result/result/value");
    if (!response.contains(pointer)) return std::nullopt;
    const auto& value = response.at(pointer);
    if (!value.is_string()) return std::nullopt;
    return std::string_view(value.get_ref<const std::string&>());
}

// The TCP stream under the WebSocket layer. The WebSocket layer ends a
// connection after a close frame or a protocol error with a "teardown" that it
// finds through argument-dependent lookup; the plain TCP stream's teardown
// waits, on the bare socket and without any time limit, until the peer closes
// TCP. This type's teardown drops the socket at once instead: the localiser
// reads nothing more from a connection in that state, and a peer that keeps it
// open in silence cannot hold the attempt.
struct DevtoolsTcpStream : beast::tcp_stream {
    using beast::tcp_stream::tcp_stream;
};

void drop_socket(DevtoolsTcpStream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

[[maybe_unused]] void teardown(beast::role_type, DevtoolsTcpStream& stream, beast::error_code& ec) {
    drop_socket(stream);
    ec = {};
}

template <class TeardownHandler>
void async_teardown(beast::role_type, DevtoolsTcpStream& stream, TeardownHandler&& handler) {
    drop_socket(stream);
    net::post(stream.get_executor(),
              beast::bind_front_handler(std::forward<TeardownHandler>(handler), beast::error_code{}));
}

}  // namespace

// Every step runs asynchronously on a private io_context that the calling
// thread runs until the step completes, so the calls stay blocking while each
// step carries a deadline of its own: the connect, the handshake, every write
// and every whole message read, the closing handshake that a close frame or a
// protocol error starts inside a read included. The clock is looked at between
// any two completions of the underlying socket operations, so a step is bound
// however its bytes come (a message in one-byte frames, endless empty frames);
// a step that is not done at its deadline has its socket closed under it and
// fails with the timeout error, whatever it would have given afterwards. (The
// WebSocket layer's own idle timer restarts on every partial read, and the TCP
// stream's expiry can be outrun by reads that always find data waiting: neither
// is used.)
struct CdpConnection::Impl {
    net::io_context ioc;
    websocket::stream<DevtoolsTcpStream> stream{ioc};
    std::chrono::milliseconds timeout{};

    // Runs one operation to completion; `deadline` false: no time limit.
    template <class Start>
    beast::error_code run(Start start, bool deadline = true) {
        beast::get_lowest_layer(stream).expires_never();
        beast::error_code result;
        bool done = false;
        start([&result, &done](beast::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        ioc.restart();
        const auto end = std::chrono::steady_clock::now() + timeout;
        bool timed_out = false;
        while (!done) {
            if (deadline && !timed_out && std::chrono::steady_clock::now() >= end) {
                timed_out = true;
                close_socket();  // ends every operation in progress
            }
            const std::size_t ran = deadline && !timed_out ? ioc.run_one_until(end) : ioc.run_one();
            if (ran == 0 && ioc.stopped()) break;
        }
        if (timed_out) return beast::error::timeout;
        if (!done) return net::error::operation_aborted;
        return result;
    }

    void close_socket() {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(stream).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

namespace {

// The addresses of `host`. A literal address needs no lookup; a name is looked
// up on a helper thread that is waited for until `timeout` and otherwise left to
// finish on its own (getaddrinfo cannot be interrupted, and the resolver of the
// I/O library offers no time limit).
Result<std::vector<tcp::endpoint>> resolve(const std::string& host, std::uint16_t port,
                                           std::chrono::milliseconds timeout) {
    beast::error_code ec;
    const auto address = net::ip::make_address(host, ec);
    if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};

    struct Lookup {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        beast::error_code ec;
        std::vector<tcp::endpoint> endpoints;
    };
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host, port] {
            net::io_context ioc;
            tcp::resolver resolver(ioc);
            beast::error_code error;
            std::vector<tcp::endpoint> endpoints;
            for (const auto& entry : resolver.resolve(host, std::to_string(port), error)) {
                endpoints.push_back(entry.endpoint());
            }
            std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->ec = error;
            lookup->endpoints = std::move(endpoints);
            lookup->done = true;
            lookup->finished.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return fail("name lookup of " + quote_peer_text(host) + " cannot start: " + e.what());
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->finished.wait_for(lock, timeout, [&] { return lookup->done; })) {
        return fail("name lookup of " + quote_peer_text(host) + " timed out");
    }
    if (lookup->ec) return fail(lookup->ec.message());
    return std::move(lookup->endpoints);
}

}  // namespace

CdpConnection::CdpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CdpConnection::CdpConnection(CdpConnection&&) noexcept = default;
CdpConnection& CdpConnection::operator=(CdpConnection&&) noexcept = default;
CdpConnection::~CdpConnection() { close(); }

void CdpConnection::close() {
    if (!impl_) return;
    impl_->close_socket();
    impl_.reset();
}

void CdpConnection::discard_until_closed() {
    if (!impl_) return;
    auto& impl = *impl_;
    impl.stream.control_callback();
    impl.stream.read_message_max(0);  // read in pieces: a message of any size is passed over
    std::vector<char> piece(64 * 1024);
    while (true) {
        const auto ec = impl.run(
            [&](auto handler) { impl.stream.async_read_some(net::buffer(piece), handler); },
            /*deadline=*/false);
        if (ec) break;
    }
    close();
}

Result<CdpConnection> CdpConnection::open(const std::string& url_text, std::chrono::milliseconds timeout) {
    auto url = parse_url(url_text);
    if (!url) return fail("invalid WebSocket URL: " + url.error());
    if (url->scheme != "ws") {
        return fail("unsupported URL scheme " + quote_peer_text(url->scheme) + " (only ws:// is spoken)");
    }
    if (!url->has_host()) return fail("WebSocket URL has no host");
    std::string host = *url->host;
    const std::uint16_t port = url->port.value_or(80);
    std::string resolve_host = host;
    if (resolve_host.size() > 2 && resolve_host.front() == '[') resolve_host = resolve_host.substr(1, resolve_host.size() - 2);
    std::string target = url->pathname();
    if (url->query) target += "?" + *url->query;

    auto endpoints = resolve(resolve_host, port, timeout);
    if (!endpoints) return std::move(endpoints).take_error();

    auto impl = std::make_unique<Impl>();
    impl->timeout = timeout;
    auto& tcp_layer = beast::get_lowest_layer(impl->stream);
    auto ec = impl->run([&](auto handler) { tcp_layer.async_connect(*endpoints, handler); });
    if (ec) return fail(ec.message());

    impl->stream.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                            websocket::stream_base::none(), false});
    impl->stream.read_message_max(kMaxMessageBytes);
    const std::string host_header = host + ":" + std::to_string(port);
    ec = impl->run([&](auto handler) { impl->stream.async_handshake(host_header, target, handler); });
    if (ec) return fail(ec.message());
    return CdpConnection(std::move(impl));
}

Result<nlohmann::json> send_cdp_command(CdpConnection& connection, std::uint64_t id, const std::string& method,
                                        nlohmann::json params) {
    auto& impl = *connection.impl_;
    // nlohmann::json keeps object members in ascending key order.
    const nlohmann::json command{{"id", id}, {"method", method}, {"params", std::move(params)}};
    const std::string text = command.dump();
    impl.stream.text(true);
    auto ec = impl.run([&](auto handler) { impl.stream.async_write(net::buffer(text), handler); });
    if (ec) return fail("发送 Codex 汉化命令失败: " + ec.message());

    // Every message counts toward the limit, control messages too. Beast answers
    // pings and a close inside a read and reports them only to this callback, so
    // each one takes the count of the read in progress, and the read that goes on
    // after it counts as a read of its own. A control message that reaches the
    // limit ends the read by closing the socket.
    int read = 0;
    bool limit_reached = false;
    impl.stream.control_callback([&](websocket::frame_type, beast::string_view) {
        if (read == kMaxMessagesPerCommand) {
            limit_reached = true;
            impl.close_socket();
            return;
        }
        ++read;
    });
    struct ForgetCallback {
        CdpConnection::Impl& impl;
        ~ForgetCallback() { impl.stream.control_callback(); }
    } forget{impl};

    while (true) {
        if (read == kMaxMessagesPerCommand) return fail("等待 Codex 汉化响应超时。");
        ++read;
        // Grows no further than the largest message (not to twice its size).
        beast::flat_buffer buffer(kMaxMessageBytes);
        ec = impl.run([&](auto handler) { impl.stream.async_read(buffer, handler); });
        if (limit_reached) return fail("等待 Codex 汉化响应超时。");
        if (ec) return fail("读取 Codex 汉化响应失败: " + ec.message());
        if (!impl.stream.got_text()) continue;
        // Each message is checked and its "id" read in place, without building it:
        // the peer's other messages (events, replies to others) cost their text and
        // the reader's buffers for their longest token, whatever the number of values
        // in them. Only the response is built, and only when it is small in values.
        const std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
        auto scan = scan_outside_json(received, "id");
        if (!scan) return fail("解析 Codex 汉化响应失败: " + scan.error());
        if (scan->member != id) continue;
        if (scan->values > kMaxResponseValues) {
            return fail("解析 Codex 汉化响应失败: response holds more than " + std::to_string(kMaxResponseValues) +
                        " JSON values");
        }
        auto parsed = build_outside_json(received, kMaxResponseValues);
        if (!parsed) return fail("解析 Codex 汉化响应失败: " + parsed.error());
        const nlohmann::json& message = *parsed;
        if (auto error = message.find("error"); error != message.end()) {
            return fail("Codex 汉化命令返回错误: " + error->dump());
        }
        if (auto result = message.find("result");
            result != message.end() && result->is_object() && result->contains("exceptionDetails")) {
            return fail("Codex 汉化脚本执行异常。");
        }
        return std::move(parsed).value();
    }
}

bool is_node_target(const InspectorTarget& target) { return target.type == "node"; }
bool is_page_target(const InspectorTarget& target) { return target.type == "page"; }

Result<nlohmann::json> inject_locale_script(std::uint16_t port, const TargetPredicate& target_predicate,
                                            const ScriptBuilder& script_builder, bool register_on_new_document,
                                            const LocalizerOptions& options,
                                            std::optional<CdpConnection>* page_session) {
    std::string websocket_url;
    {
        http::ClientOptions client_options;
        client_options.timeout = options.http_timeout;
        client_options.use_proxy = false;  // the DevTools port is on loopback; never through a proxy
        auto client = http::Client::create(client_options);
        if (!client) return fail("创建 Codex 调试客户端失败: " + client.error());
        auto response = client->get("http://127.0.0.1:" + std::to_string(port) + "/json/list");
        if (!response) return fail("连接 Codex 调试端口失败: " + response.error());
        // Any status: a DevTools server that answers the list with an error
        // status is still read. One time limit covers reading and decoding it.
        const auto deadline = std::chrono::steady_clock::now() + options.http_timeout;
        auto body = response->read_to_end(kMaxTargetListBytes);
        if (!body) return fail("读取 Codex 调试目标失败: " + body.error());
        auto targets = read_inspector_targets(*body, deadline);
        if (!targets) return fail("读取 Codex 调试目标失败: " + targets.error());

        nlohmann::json payload{{"port", port}, {"targets", describe_debug_targets(*targets)}};
        if (targets->size() > kMaxSummarisedTargets) payload["omittedTargets"] = targets->size() - kMaxSummarisedTargets;
        append_diagnostic_event("codex_localizer.targets", std::move(payload));

        auto usable = [](const InspectorTarget& t) { return t.webSocketDebuggerUrl && !t.webSocketDebuggerUrl->empty(); };
        const InspectorTarget* chosen = nullptr;
        for (const auto& t : *targets) {
            if (target_predicate(t) && usable(t)) { chosen = &t; break; }
        }
        if (!chosen) {
            for (const auto& t : *targets) {
                if (usable(t)) { chosen = &t; break; }
            }
        }
        if (!chosen) return fail("没有找到 Codex 调试目标。");
        websocket_url = *chosen->webSocketDebuggerUrl;
    }

    const std::string script = script_builder();
    auto connection = CdpConnection::open(websocket_url, options.websocket_timeout);
    if (!connection) return fail("连接 Codex 调试 WebSocket 失败: " + connection.error());
    if (register_on_new_document) {
        // The page domain must be on for the registration to take effect in the
        // documents that follow.
        auto enabled = send_cdp_command(*connection, 3, "Page.enable", nlohmann::json::object());
        if (!enabled) return fail(enabled.error());
        auto registered = send_cdp_command(*connection, 1, "Page.addScriptToEvaluateOnNewDocument", {{"source", script}});
        if (!registered) return fail(registered.error());
    }
    auto evaluated = send_cdp_command(*connection, 2, "Runtime.evaluate",
                                      {{"allowUnsafeEvalBlockedByCSP", true},
                                       {"awaitPromise", true},
                                       {"expression", script},
                                       {"returnByValue", true}});
    // The report is read after the attempt with the same bound of values as the
    // response; a report beyond it fails the attempt.
    if (evaluated) {
        if (auto report = report_text(*evaluated)) {
            auto scan = scan_outside_json(*report, {});
            if (scan && scan->values > kMaxResponseValues) {
                evaluated = fail("解析 Codex 汉化报告失败: report holds more than " +
                                 std::to_string(kMaxResponseValues) + " JSON values");
            }
        }
    }
    // The registration lives only as long as the session that made it.
    if (evaluated && register_on_new_document && page_session) {
        page_session->emplace(std::move(*connection));
    } else {
        connection->close();
    }
    return evaluated;
}

nlohmann::json parse_script_report(const nlohmann::json& response) {
    const nlohmann::json no_report{{"status", "no-report"}};
    const auto text = report_text(response);
    if (!text) return no_report;
    // The report is peer text like the reply that carries it: text that the
    // peer reader refuses, or that holds more values than a response may, is no
    // report at all.
    auto report = build_outside_json(*text, kMaxResponseValues);
    return report ? std::move(report).value() : no_report;
}

namespace {

// The report as logged: whole when its compact JSON text fits, else that text cut.
nlohmann::json loggable_report(nlohmann::json report) {
    const std::string text = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() <= kMaxLoggedReportBytes) return report;
    return cut_log_text(text, kMaxLoggedReportBytes);
}

}  // namespace

void run_localizer(LocalizerJob job) {
    for (int attempt = 1; attempt <= job.options.attempts; ++attempt) {
        std::optional<CdpConnection> page_session;
        Result<nlohmann::json> report = fail("");
        // An attempt that runs out of memory fails like any other and the thread
        // goes on: an exception that left it would end the program.
        try {
            auto response = inject_locale_script(job.port, job.target_predicate, job.script_builder,
                                                 job.register_on_new_document, job.options, &page_session);
            if (response) {
                report = loggable_report(parse_script_report(*response));
            } else {
                report = std::move(response).take_error();
            }
        } catch (const std::bad_alloc&) {
            page_session.reset();
            report = fail("Codex 汉化尝试失败: 内存不足");
        }
        if (report) {
            append_diagnostic_event("codex_localizer.success", {{"attempt", attempt},
                                                                {"name", job.name},
                                                                {"port", job.port},
                                                                {"report", std::move(report).value()}});
            // Keeps the script registered for the page's later documents (a
            // reload, a navigation, the document that replaces the blank one)
            // until the page's target goes away.
            if (page_session) page_session->discard_until_closed();
            return;
        }
        append_diagnostic_event("codex_localizer.retry",
                                {{"attempt", attempt},
                                 {"message", cut_log_text(report.error())},
                                 {"name", job.name},
                                 {"port", job.port}});
        std::this_thread::sleep_for(job.options.retry_delay);
    }
    append_diagnostic_event("codex_localizer.failed",
                            {{"attempts", job.options.attempts}, {"name", job.name}, {"port", job.port}});
}

void spawn_localizer(std::string name, std::uint16_t port, TargetPredicate target_predicate,
                     ScriptBuilder script_builder, bool register_on_new_document, LocalizerOptions options) {
    LocalizerJob job{std::move(name), port, std::move(target_predicate), std::move(script_builder),
                     register_on_new_document, options};
    const std::string job_name = job.name;
    try {
        std::thread(run_localizer, std::move(job)).detach();
    } catch (const std::system_error& e) {
        // Codex is already running; the localiser's outcome only ever shows in
        // the log, so a thread that cannot start is recorded there.
        append_diagnostic_event("codex_localizer.failed",
                                {{"attempts", 0}, {"message", e.what()}, {"name", job_name}, {"port", port}});
    }
}

}  // namespace ambrel
