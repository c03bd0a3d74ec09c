// The localisers: background threads that reach the running Codex app through
// the DevTools protocol on 127.0.0.1, pick a target from the port's target list
// and run a translation script in it (see scripts.hpp). Their only output is a
// trail of diagnostics events (codex_localizer.targets / retry / success /
// failed); nothing reaches the user.
//
// The peer may be hostile, so what it can make one record hold is bounded:
//   * codex_localizer.targets: the summaries of the first kMaxSummarisedTargets
//     (16) targets of the list (targets.hpp); a longer list adds
//     "omittedTargets", the number of targets left out. A list of more than
//     kMaxInspectorTargets (1000) entries is not read at all.
//   * every text from the peer (a target's title, type and URL, the attempt's
//     error text in codex_localizer.retry's "message") takes at most
//     kMaxLoggedTextBytes (1 KiB) in the log as written, escapes counted, cut by
//     cut_log_text with the marker " ……（共 N 字节，其余部分已省略）"
//     (diagnostics.hpp);
//   * codex_localizer.success's "report": when its compact JSON text exceeds
//     kMaxLoggedReportBytes (64 KiB), that text cut the same way at 64 KiB, as a
//     string, in place of the value.
// Hence the bounds of each record's line and of one job below.
// The error texts that attempts return name a fault without repeating what the
// peer sent: a text of it that one quotes (a WebSocket URL's scheme, a host
// name) is cut to 256 bytes with the same marker, and a target-list entry of the
// wrong type is named by its first 256 bytes and its length. The one exception
// is the response's "error" member, given whole ("Codex 汉化命令返回错误: " and
// its JSON text), however long; the log's record of it is cut like any text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "native_menu/targets.hpp"

namespace ambrel {

// Largest script report logged as a value (its compact JSON text, in bytes). A
// real report lists at most 40 texts of at most 120 characters.
inline constexpr std::size_t kMaxLoggedReportBytes = 64 * 1024;

// The most bytes that the log's marker of a cut text takes: " ……（共 N 字节，其余部分已省略）"
// with N of up to 20 digits.
inline constexpr std::size_t kMaxCutMarkerBytes = sizeof(" ……（共  字节，其余部分已省略）") - 1 + 20;
// The most bytes that one text from the peer takes in a record, quotes included.
inline constexpr std::size_t kMaxLoggedTextFieldBytes = 2 + kMaxLoggedTextBytes + kMaxCutMarkerBytes;
// Digits of the largest "timeMs" (a non-negative 64-bit integer).
inline constexpr std::size_t kMaxTimeDigits = 19;

// The most bytes of one line of each localiser record in the log, its line feed
// included: the record's fixed text with the longest name, the largest port,
// attempt and time, and each text from the peer at its bound.
inline constexpr std::size_t kMaxTargetsRecordBytes =
    sizeof(R"({"event":"codex_localizer.targets","payload":{"omittedTargets":984,"port":65535,"targets":[]},"timeMs":})") - 1 +
    kMaxTimeDigits + 1 +
    kMaxSummarisedTargets * (sizeof(R"({"hasWebSocket":false,"title":,"type":,"url":})") - 1 + 3 * kMaxLoggedTextFieldBytes) +
    (kMaxSummarisedTargets - 1);
inline constexpr std::size_t kMaxRetryRecordBytes =
    sizeof(R"({"event":"codex_localizer.retry","payload":{"attempt":30,"message":,"name":"renderer-locale","port":65535},"timeMs":})") -
    1 + kMaxLoggedTextFieldBytes + kMaxTimeDigits + 1;
inline constexpr std::size_t kMaxSuccessRecordBytes =
    sizeof(R"({"event":"codex_localizer.success","payload":{"attempt":30,"name":"renderer-locale","port":65535,"report":},"timeMs":})") -
    1 + (2 + kMaxLoggedReportBytes + kMaxCutMarkerBytes) + kMaxTimeDigits + 1;
inline constexpr std::size_t kMaxFailedRecordBytes =
    sizeof(R"({"event":"codex_localizer.failed","payload":{"attempts":30,"name":"renderer-locale","port":65535},"timeMs":})") -
    1 + kMaxTimeDigits + 1;
// The most that one localiser job of 30 attempts writes to the log: a targets
// record in every attempt, then either 30 retries and the failed record or 29
// retries and the success.
inline constexpr std::size_t kMaxLocalizerJobLogBytes =
    30 * kMaxTargetsRecordBytes + 29 * kMaxRetryRecordBytes +
    (kMaxRetryRecordBytes + kMaxFailedRecordBytes > kMaxSuccessRecordBytes ? kMaxRetryRecordBytes + kMaxFailedRecordBytes
                                                                           : kMaxSuccessRecordBytes);

// Most values (containers and their elements alike) in a response that is built,
// and in the script report that it carries; a real response holds a dozen, a
// real report about fifty.
inline constexpr std::size_t kMaxResponseValues = 65536;

// Limits of one localiser. The defaults are the product's; tests shorten them.
struct LocalizerOptions {
    int attempts = 30;
    std::chrono::milliseconds retry_delay{500};
    // Bounds the wait for the target list's response head, and then, once more,
    // reading and decoding its body (at most 16 MiB).
    std::chrono::milliseconds http_timeout{std::chrono::seconds(3)};
    // The deadline of each WebSocket step on its own: the name lookup, the
    // connect, the handshake, every write and every whole message read, however
    // the message is framed. A peer that stays silent, trickles a message byte by
    // byte or frame by frame, or sends frames without end fails the attempt at
    // that deadline. After a close frame or a protocol error the socket is
    // dropped at once: a peer that keeps the connection open cannot hold it.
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
// last failure), then codex_localizer.failed. After a success that registered
// the script for new documents, the thread stays on holding that page session
// open (reading and dropping its events) until the peer closes the connection
// -- the page target goes away or the app ends -- or the program exits.
void run_localizer(LocalizerJob job);

class CdpConnection;

// One attempt: target list, target choice, WebSocket, commands. Gives the whole
// response to Runtime.evaluate; a response whose report text holds more than
// kMaxResponseValues values fails the attempt.
//
// With register_on_new_document the commands are Page.enable (id 3),
// Page.addScriptToEvaluateOnNewDocument (id 1) and Runtime.evaluate (id 2);
// otherwise Runtime.evaluate alone. A registration lasts only as long as the
// session that made it: after a successful attempt that registered the script,
// the connection is handed to `page_session` when one is given (run_localizer
// keeps it open for the page's life), and closed otherwise.
Result<nlohmann::json> inject_locale_script(std::uint16_t port, const TargetPredicate& target_predicate,
                                            const ScriptBuilder& script_builder, bool register_on_new_document,
                                            const LocalizerOptions& options = {},
                                            std::optional<CdpConnection>* page_session = nullptr);

// A client connection to a DevTools WebSocket URL (ws:// only). The name lookup,
// the connect, the handshake, every write and every message read each have
// `timeout` of their own. Closing drops the socket without the WebSocket closing
// handshake; a close frame or a protocol error met in a read is answered with a
// close frame, within the read's time, and then the socket is dropped without
// waiting for the peer to close TCP.
class CdpConnection {
public:
    static Result<CdpConnection> open(const std::string& url, std::chrono::milliseconds timeout);
    CdpConnection(CdpConnection&&) noexcept;
    CdpConnection& operator=(CdpConnection&&) noexcept;
    ~CdpConnection();
    void close();
    // Reads and drops whatever the peer sends, without a time limit and in
    // pieces of bounded size, until the peer closes the connection or it fails;
    // then closes it. Blocks the calling thread all that time (no polling).
    void discard_until_closed();

    struct Impl;

private:
    explicit CdpConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend Result<nlohmann::json> send_cdp_command(CdpConnection&, std::uint64_t, const std::string&,
                                                   nlohmann::json);
};

// Sends {"id","method","params"} as one text message and reads at most 50
// messages for the response with that id; every message counts, pings, pongs
// and a close included. A message is at most 16 MiB. Each text message is
// checked by the peer-text reader (common/json_text.hpp) and its top-level "id"
// read without building anything; only the response is built, and a response of
// more than kMaxResponseValues values fails ("response holds more than 65536
// JSON values"). A message that the reader refuses (nested too deep, a number
// longer than 1 KiB, anything that is not JSON) fails as unparsable, with the
// reader's short error text.
Result<nlohmann::json> send_cdp_command(CdpConnection& connection, std::uint64_t id, const std::string& method,
                                        nlohmann::json params);

// The JSON value held by the text at /result/result/value, read by the peer-text
// reader and built only when it holds at most kMaxResponseValues values; else
// {"status":"no-report"}. (An attempt whose report holds more values fails
// before that: "解析 Codex 汉化报告失败: report holds more than 65536 JSON values".)
nlohmann::json parse_script_report(const nlohmann::json& response);

}  // namespace ambrel
