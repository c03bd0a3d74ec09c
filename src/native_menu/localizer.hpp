// The localisers: background threads that reach the running Codex app through
// the DevTools protocol on 127.0.0.1, pick a target from the port's target list
// and run a translation script in it (see scripts.hpp). Their only output is a
// trail of diagnostics events (codex_localizer.targets / retry / success /
// failed); nothing reaches the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/result.hpp"
#include "native_menu/targets.hpp"

namespace ambrel {

// Limits of one localiser. The defaults are the product's; tests shorten them.
struct LocalizerOptions {
    int attempts = 30;
    std::chrono::milliseconds retry_delay{500};
    std::chrono::milliseconds http_timeout{std::chrono::seconds(3)};
    // Bounds connecting, the handshake and every WebSocket read: a peer that
    // accepts the connection and then stays silent fails the attempt.
    std::chrono::milliseconds websocket_timeout{std::chrono::seconds(10)};
};

using TargetPredicate = std::function<bool(const InspectorTarget&)>;
using ScriptBuilder = std::function<std::string()>;

struct LocalizerJob {
    std::string name;  // "native-menu" or "renderer-locale"; only logged
    std::uint16_t port = 0;
    TargetPredicate target_predicate;
    ScriptBuilder script_builder;
    bool register_on_new_document = false;
    LocalizerOptions options{};
};

bool is_node_target(const InspectorTarget& target);  // type == "node", exactly
bool is_page_target(const InspectorTarget& target);  // type == "page", exactly

// Starts a detached thread running run_localizer and returns at once. A thread
// that cannot be started is logged as codex_localizer.failed with "attempts" 0
// and the reason in "message".
void spawn_localizer(std::string name, std::uint16_t port, TargetPredicate target_predicate,
                     ScriptBuilder script_builder, bool register_on_new_document, LocalizerOptions options = {});

// Up to options.attempts attempts, options.retry_delay apart (also after the
// last failure), then codex_localizer.failed.
void run_localizer(LocalizerJob job);

// One attempt: target list, target choice, WebSocket, commands. Gives the whole
// response to Runtime.evaluate.
Result<nlohmann::json> inject_locale_script(std::uint16_t port, const TargetPredicate& target_predicate,
                                            const ScriptBuilder& script_builder, bool register_on_new_document,
                                            const LocalizerOptions& options = {});

// A client connection to a DevTools WebSocket URL (ws:// only). Closing drops the
// socket without the WebSocket closing handshake.
class CdpConnection {
public:
    static Result<CdpConnection> open(const std::string& url, std::chrono::milliseconds timeout);
    CdpConnection(CdpConnection&&) noexcept;
    CdpConnection& operator=(CdpConnection&&) noexcept;
    ~CdpConnection();
    void close();

    struct Impl;

private:
    explicit CdpConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend Result<nlohmann::json> send_cdp_command(CdpConnection&, std::uint64_t, const std::string&,
                                                   nlohmann::json);
};

// Sends {"id","method","params"} as one text message and reads at most 50
// messages for the response with that id.
Result<nlohmann::json> send_cdp_command(CdpConnection& connection, std::uint64_t id, const std::string& method,
                                        nlohmann::json params);

// The JSON value held by the text at /result/result/value, else {"status":"no-report"}.
nlohmann::json parse_script_report(const nlohmann::json& response);

}  // namespace ambrel
