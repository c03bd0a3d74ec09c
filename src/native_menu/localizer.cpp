#include "native_menu/localizer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <system_error>
#include <thread>

#include "common/http_client.hpp"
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
// Messages read while waiting for one command's response.
constexpr int kMaxMessagesPerCommand = 50;

}  // namespace

// Beast's timeouts only act on asynchronous operations, so every step is started
// asynchronously and the private io_context is run on the calling thread until
// it completes: the calls stay blocking, and a silent peer runs into the timeout.
struct CdpConnection::Impl {
    net::io_context ioc;
    websocket::stream<beast::tcp_stream> stream{ioc};

    template <class Start>
    beast::error_code run(Start start) {
        beast::error_code result;
        bool done = false;
        start([&result, &done](beast::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        // Run until this operation completes; timers of the stream that stay
        // armed are served by later runs.
        ioc.restart();
        while (!done && ioc.run_one() > 0) {
        }
        return result;
    }
};

CdpConnection::CdpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CdpConnection::CdpConnection(CdpConnection&&) noexcept = default;
CdpConnection& CdpConnection::operator=(CdpConnection&&) noexcept = default;
CdpConnection::~CdpConnection() { close(); }

void CdpConnection::close() {
    if (!impl_) return;
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(impl_->stream).socket().close(ignored);
    impl_.reset();
}

Result<CdpConnection> CdpConnection::open(const std::string& url_text, std::chrono::milliseconds timeout) {
    auto url = parse_url(url_text);
    if (!url) return fail("invalid WebSocket URL: " + url.error());
    if (url->scheme != "ws") return fail("unsupported URL scheme \"" + url->scheme + "\" (only ws:// is spoken)");
    if (!url->has_host()) return fail("WebSocket URL has no host");
    std::string host = *url->host;
    const std::uint16_t port = url->port.value_or(80);
    std::string resolve_host = host;
    if (resolve_host.size() > 2 && resolve_host.front() == '[') resolve_host = resolve_host.substr(1, resolve_host.size() - 2);
    std::string target = url->pathname();
    if (url->query) target += "?" + *url->query;

    auto impl = std::make_unique<Impl>();
    tcp::resolver resolver(impl->ioc);
    tcp::resolver::results_type endpoints;
    auto ec = impl->run([&](auto handler) {
        resolver.async_resolve(resolve_host, std::to_string(port),
                               [&endpoints, handler](beast::error_code e, tcp::resolver::results_type r) {
                                   endpoints = std::move(r);
                                   handler(e);
                               });
    });
    if (ec) return fail(ec.message());

    auto& tcp_layer = beast::get_lowest_layer(impl->stream);
    tcp_layer.expires_after(timeout);
    ec = impl->run([&](auto handler) { tcp_layer.async_connect(endpoints, handler); });
    if (ec) return fail(ec.message());

    // From here the WebSocket layer keeps its own timers: the handshake and
    // every read are bounded by `timeout`.
    tcp_layer.expires_never();
    impl->stream.set_option(websocket::stream_base::timeout{timeout, timeout, false});
    impl->stream.read_message_max(kMaxTargetListBytes);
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

    for (int read = 0;; ++read) {
        if (read == kMaxMessagesPerCommand) return fail("等待 Codex 汉化响应超时。");
        beast::flat_buffer buffer;
        ec = impl.run([&](auto handler) { impl.stream.async_read(buffer, handler); });
        if (ec) return fail("读取 Codex 汉化响应失败: " + ec.message());
        if (!impl.stream.got_text()) continue;
        nlohmann::json message;
        try {
            message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
        } catch (const nlohmann::json::exception& e) {
            return fail(std::string("解析 Codex 汉化响应失败: ") + e.what());
        }
        if (!message.is_object()) continue;
        auto found = message.find("id");
        if (found == message.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() != id) continue;
        if (auto error = message.find("error"); error != message.end()) {
            return fail("Codex 汉化命令返回错误: " + error->dump());
        }
        if (auto result = message.find("result");
            result != message.end() && result->is_object() && result->contains("exceptionDetails")) {
            return fail("Codex 汉化脚本执行异常。");
        }
        return message;
    }
}

bool is_node_target(const InspectorTarget& target) { return target.type == "node"; }
bool is_page_target(const InspectorTarget& target) { return target.type == "page"; }

Result<nlohmann::json> inject_locale_script(std::uint16_t port, const TargetPredicate& target_predicate,
                                            const ScriptBuilder& script_builder, bool register_on_new_document,
                                            const LocalizerOptions& options) {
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
        // status is still read.
        auto body = response->read_to_end(kMaxTargetListBytes);
        if (!body) return fail("读取 Codex 调试目标失败: " + body.error());
        auto targets = read_inspector_targets(*body);
        if (!targets) return fail("读取 Codex 调试目标失败: " + targets.error());

        append_diagnostic_event("codex_localizer.targets",
                                {{"port", port}, {"targets", describe_debug_targets(*targets)}});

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
        auto registered = send_cdp_command(*connection, 1, "Page.addScriptToEvaluateOnNewDocument", {{"source", script}});
        if (!registered) return fail(registered.error());
    }
    auto evaluated = send_cdp_command(*connection, 2, "Runtime.evaluate",
                                      {{"allowUnsafeEvalBlockedByCSP", true},
                                       {"awaitPromise", true},
                                       {"expression", script},
                                       {"returnByValue", true}});
    connection->close();
    return evaluated;
}

nlohmann::json parse_script_report(const nlohmann::json& response) {
    static const nlohmann::json::json_pointer pointer("/result/result/value");
    const nlohmann::json no_report{{"status", "no-report"}};
    if (!response.contains(pointer)) return no_report;
    const auto& value = response.at(pointer);
    if (!value.is_string()) return no_report;
    auto report = nlohmann::json::parse(value.get<std::string>(), nullptr, /*allow_exceptions=*/false);
    return report.is_discarded() ? no_report : report;
}

void run_localizer(LocalizerJob job) {
    for (int attempt = 1; attempt <= job.options.attempts; ++attempt) {
        auto response = inject_locale_script(job.port, job.target_predicate, job.script_builder,
                                             job.register_on_new_document, job.options);
        if (response) {
            append_diagnostic_event("codex_localizer.success", {{"attempt", attempt},
                                                                {"name", job.name},
                                                                {"port", job.port},
                                                                {"report", parse_script_report(*response)}});
            return;
        }
        append_diagnostic_event("codex_localizer.retry",
                                {{"attempt", attempt}, {"message", response.error()}, {"name", job.name}, {"port", job.port}});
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
