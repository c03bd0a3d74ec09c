/*
 * Drives ambrel::handle_invoke with hand-built invocations and compares each outcome with an exact
 * text or a fixed part of one. Most tests go through call(), which parses the argument text as
 * JSON, dispatches it against a fresh RecordingApp and flattens the reply to a single string. The
 * bytes-payload test builds its Invocation directly, because call() can only produce JSON
 * arguments. Tests whose commands run real bodies create a ScopedHome first, so the paths and
 * environment they use are the test's own.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lib/dispatcher.hpp"
#include "scoped_env.hpp"

using nlohmann::json;

namespace {

class RecordingApp final : public ambrel::AppHandle {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        // The payload is only borrowed for the call, so it is stored as its serialised text, which
        // also keeps the key order of ordered_json.
        events.emplace_back(std::string(event), payload.dump());
    }
    std::vector<std::pair<std::string, std::string>> events;
};

// "ok:<reply json>", "err:<text>" or "not found".
std::string call(const std::string& command, const std::string& args) {
    RecordingApp app;
    // Malformed argument text throws here, before any dispatch, so every caller must pass valid
    // JSON.
    ambrel::Invocation inv{command, json::parse(args)};
    auto reply = ambrel::handle_invoke(app, inv);
    if (!reply) return "not found";
    // A success value is dumped as JSON, so a string keeps its quotes: greet gives ok:"Hello,
    // ...". An error value is taken as a plain string without quotes, and get would throw if it
    // were of another type.
    return (reply->ok ? "ok:" : "err:") + (reply->ok ? reply->value.dump() : reply->value.get<std::string>());
}

}  // namespace

TEST(Dispatcher, NamesMatchByteForByte) {
    // Near misses of real names: changed case, a trailing blank, a missing or an added last
    // letter. The arguments would satisfy greet, so only the name can cause the refusal.
    for (const char* name : {"Greet", "greet ", "gree", "", "plugin:event|listen", "get_install_statuS",
                             "download_and_install_updatex"}) {
        EXPECT_EQ(call(name, R"({"name":"Ann"})"), "not found") << name;
    }
    // The name is inserted untrimmed, hence two blanks before "not found".
    EXPECT_EQ(ambrel::not_found_text("greet "), "Command greet  not found");
    EXPECT_EQ(call("greet", R"({"name":"Ann"})"), R"(ok:"Hello, Ann! Welcome to Ambrel Codex.")");
}

// Rejection texts are compared whole, so wording and key spelling are both fixed: baseurl does not
// stand in for baseUrl. A struct may also be given as an array of its fields, which is why four
// feedback items yield "invalid length 4" against 5 elements. In the row with downloads, the outer
// downloadUrl is present, and the missing one belongs to the nested entry "w".
TEST(Dispatcher, ArgumentRejections) {
    const std::string inv = "err:invalid args `";
    struct Case {
        std::string command, args, expected;
    } cases[] = {
        {"greet", "{}", inv + "name` for command `greet`: command greet missing required key name"},
        {"greet", R"({"name":null})", inv + "name` for command `greet`: invalid type: null, expected a string"},
        {"greet", R"({"name":7})", inv + "name` for command `greet`: invalid type: integer `7`, expected a string"},
        {"greet", R"([1])", inv + "name` for command `greet`: command greet missing required key name"},
        {"read_mirror_manifest", "{}",
         inv + "baseUrl` for command `read_mirror_manifest`: command read_mirror_manifest missing required key baseUrl"},
        {"download_and_open_codex", R"({"baseurl":"x"})",
         inv + "baseUrl` for command `download_and_open_codex`: command download_and_open_codex missing required key baseUrl"},
        {"check_update", R"({"manifestUrl":["x"]})",
         inv + "manifestUrl` for command `check_update`: invalid type: sequence, expected a string"},
        {"open_codex", R"({"enhancedMenu":"yes"})",
         inv + "enhancedMenu` for command `open_codex`: invalid type: string \"yes\", expected a boolean"},
        {"save_provider_record", R"({"provider":{"name":"n","base_url":"b","protocol":"p","user_agent":"u"}})",
         inv + "provider` for command `save_provider_record`: missing field `api_key`"},
        {"write_provider_config", R"({"provider":null})",
         inv + "provider` for command `write_provider_config`: invalid type: null, expected struct CodexProviderConfig"},
        {"download_and_install_update", R"({"manifest":["1"]})",
         inv + "manifest` for command `download_and_install_update`: invalid length 1, expected struct UpdateManifest with 5 elements"},
        {"download_and_install_update", R"({"manifest":{"version":"1","downloadUrl":"u","downloads":{"w":{"sha256":"x"}}}})",
         inv + "manifest` for command `download_and_install_update`: missing field `downloadUrl`"},
        {"submit_feedback", R"({"feedback":"x"})",
         inv + "feedback` for command `submit_feedback`: invalid type: string \"x\", expected struct FeedbackRequest"},
        {"submit_feedback", R"({"feedback":["a","b","c","d"]})",
         inv + "feedback` for command `submit_feedback`: invalid length 4, expected struct FeedbackRequest with 5 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.expected) << c.command << " " << c.args;
}

// open_codex accepts an object without enhancedMenu, yet a bytes payload is still refused for that
// key: no argument can be looked up in raw bytes.
TEST(Dispatcher, BytesPayloadFailsEveryArgument) {
    RecordingApp app;
    for (const char* command : {"greet", "open_codex", "submit_feedback"}) {
        ambrel::Invocation inv{command, std::vector<std::uint8_t>{1, 2}};
        auto reply = ambrel::handle_invoke(app, inv);
        // Fatal assertions, since the lines below dereference the reply and read its value as an
        // error string.
        ASSERT_TRUE(reply);
        ASSERT_FALSE(reply->ok);
        const std::string key = std::string(command) == "greet" ? "name"
                                : std::string(command) == "open_codex" ? "enhancedMenu" : "feedback";
        EXPECT_EQ(reply->value.get<std::string>(),
                  "invalid args `" + key + "` for command `" + command + "`: command " + command +
                      " expected a value for key " + key + " but the IPC call used a bytes payload");
    }
}

TEST(Dispatcher, ArgumentsReachTheBodies) {
    ScopedHome home;
    // The provider body talks to the credential store: give it a bus that is not
    // there, so no test ever writes into the developer's own keyring.
    home.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string());
    home.unset("DISPLAY");
    // A provider with an extra key is accepted; the body's own error (or success) comes through unchanged.
    const auto provider = call("save_provider_record",
        R"({"provider":{"name":"n","base_url":"b","api_key":"k","protocol":"p","user_agent":"u","extra":[1]}})");
    // rfind with position 0 tests for a prefix; the detail after it comes from the credential
    // store and is left open.
    EXPECT_EQ(provider.rfind("err:打开系统凭据失败: ", 0), 0u) << provider;
    // enhancedMenu: absent, null and false all reach the body (it answers, no rejection text).
    for (const char* args : {"{}", R"({"enhancedMenu":null})", R"({"enhancedMenu":false})", R"({"enhancedMenu":true})"}) {
        EXPECT_EQ(call("open_codex", args).find("invalid args"), std::string::npos) << args;
    }
}

TEST(Dispatcher, ConstantRepliesIgnoreTheirArguments) {
    ScopedHome home;
    // The keys are in declaration order, not sorted, and the comparison depends on that order.
    const std::string status =
        R"(ok:{"installed":false,"installed_version":null,"available_version":null,"message":"尚未检测本地安装状态。"})";
    EXPECT_EQ(call("get_install_status", "{}"), status);
    EXPECT_EQ(call("get_install_status", R"({"x":1})"), status);
    const std::string path = "ok:\"" + (home.root() / "data/Ambrel Codex/logs/codex-open.jsonl").string() + "\"";
    EXPECT_EQ(call("get_diagnostic_log_path", "{}"), path);
    EXPECT_EQ(call("get_diagnostic_log_path", "{}"), path);
    // Asking for the log path must only compute it; even the data folder stays absent after two
    // calls.
    EXPECT_FALSE(std::filesystem::exists(home.root() / "data"));  // nothing created
}
