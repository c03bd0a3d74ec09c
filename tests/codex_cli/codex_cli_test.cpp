// The real Codex CLI reads what the program writes: every provider preset of the
// wizard, written through the headless runner, loads in Codex, and a provider on
// a loopback server receives Codex's request. The binary runs in a private
// network namespace (tests/support/offline); the first test checks that it does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "provider_config/codex_config.hpp"
#include "scoped_env.hpp"
#include "support.hpp"
#include "test_server.hpp"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using provider_test::ProcessResult;
using provider_test::run_process;
using provider_test::slurp;

std::string_view trim_view(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Runs `argv` in a process group of its own with standard output and error in
// `output`, until `done` holds for what it wrote so far, it ends, or `limit`
// passes; then ends the whole group. Gives everything it wrote.
std::string run_until(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const fs::path& output, const std::function<bool(const std::string&)>& done,
                      std::chrono::seconds limit) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        args.push_back(nullptr);
        envp.push_back(nullptr);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            ended = true;
            break;
        }
        if (done(slurp(output))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ::kill(-pid, SIGKILL);
    if (!ended) ::waitpid(pid, nullptr, 0);
    return slurp(output);
}

// What a terminal shows, as one line of text: control sequences and all white
// space removed (a full-screen program places its texts piecewise with cursor
// moves, so words and paths come apart at any point).
std::string screen_text(const std::string& raw) {
    static const std::regex controls(R"(\x1b\[[0-9;?<>=!$]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[=>78DEHMNOZc])");
    std::string text = std::regex_replace(raw, controls, "");
    std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    return text;
}

// Single-quoted for a POSIX shell.
std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Every Codex run is bounded; a run that hangs fails the test instead of ctest's.
constexpr const char* kCodexTimeout = "120";

class CodexPeer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(CODEX_CLI)) << CODEX_CLI << " is missing: run scripts/setup";
        fs::create_directories(home.root() / "home");
        fs::create_directories(home.root() / "tmp");
        fs::create_directories(workspace());
    }

    // The environment of every child: the temporary home and nothing of the real
    // one, and `extra_env`.
    std::vector<std::string> child_env() const {
        const char* path = std::getenv("PATH");
        std::vector<std::string> env = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"), "HOME=" + (home.root() / "home").string(),
                "XDG_DATA_HOME=" + (home.root() / "data").string(),
                "XDG_CONFIG_HOME=" + (home.root() / "config").string(), "TMPDIR=" + (home.root() / "tmp").string(),
                "LANG=C.UTF-8"};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return env;
    }
    fs::path codex_home() const { return home.root() / "home" / ".codex"; }
    fs::path workspace() const { return home.root() / "work"; }

    void write_through(const json& provider) {
        // Run in the workspace, so nothing a save might put in its working folder
        // lands anywhere else.
        const auto r = run_process({"env", "-C", workspace().string(), AMBREL_INVOKE, "write_provider_config",
                                    json{{"provider", provider}}.dump()},
                                   child_env());
        ASSERT_EQ(r.out, "null\n") << r.err;
    }

    ProcessResult codex(std::vector<std::string> args) const {
        std::vector<std::string> argv = {"timeout", "-k", "5", kCodexTimeout, CODEX_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, child_env());
    }

    // A custom provider on a loopback server: Codex posts to <base>/responses with
    // the bearer key and the chosen model, whichever protocol the record names.
    // `blanks` are pasted around the Base URL and the key as they are sent; the
    // request shows none of them. The server answers 500 and only the request is
    // checked.
    void expect_request_on_loopback(const std::string& protocol, const std::string& blanks = "");

    ScopedHome home;
    std::vector<std::string> extra_env;
};

json provider(std::string name, std::string base_url, std::string protocol, std::string model,
              std::string key = "sk-test-key") {
    return {{"name", std::move(name)},         {"base_url", std::move(base_url)}, {"api_key", std::move(key)},
            {"protocol", std::move(protocol)}, {"user_agent", "Tessaly/1.0"},     {"default_model", std::move(model)}};
}

void CodexPeer::expect_request_on_loopback(const std::string& protocol, const std::string& blanks) {
    ambrel::testing::TestServer server;
    server.route("/v1/responses", ambrel::testing::Reply::with_status(500, "{}"));
    const std::string key = "sk-loop \"quoted\" \\ key";
    write_through(
        provider("中转 relay", blanks + server.url("/v1") + blanks, protocol, "loop-model", blanks + key + blanks));
    const auto run = codex({"exec", "--skip-git-repo-check", "-c", "model_providers.custom.request_max_retries=0",
                            "-c", "model_providers.custom.stream_max_retries=0", "hi"});
    EXPECT_NE(run.exit_code, 124) << "codex exec did not end: " << run.err;
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty()) << run.out << run.err;
    const auto& r = requests.front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path(), "/v1/responses");
    EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer " + key);
    const json body = json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(body.is_object()) << r.body.substr(0, 200);
    EXPECT_EQ(body.value("model", ""), "loop-model");
}

TEST_F(CodexPeer, RunsThePinnedCliWithoutANetwork) {
    const auto version = codex({"--version"});
    EXPECT_EQ(version.exit_code, 0) << version.err;
    EXPECT_EQ(version.out, "codex-cli 0.177.3\n");
    // Only the namespace's own loopback exists, so nothing Codex sends leaves it
    // (/proc/net/dev lists the interfaces of the reader's network namespace).
    std::vector<std::string> interfaces;
    std::istringstream dev(slurp("/proc/net/dev"));
    for (std::string line; std::getline(dev, line);) {
        const auto colon = line.find(':');
        if (colon != std::string::npos) interfaces.push_back(std::string(trim_view(line.substr(0, colon))));
    }
    EXPECT_EQ(interfaces, std::vector<std::string>{"lo"});
}

// The wizard's five presets and a custom provider with each protocol, as the page
// sends them. Each file loads in Codex, which also finds the key in auth.json.
TEST_F(CodexPeer, EveryPresetLoads) {
    const struct {
        const char* what;
        json record;
        bool builtin_openai;
    } cases[] = {
        {"relay preset", provider("Ambrel API", "https://ambrel-api.example/v1", "responses", "gpt-5.5"), false},
        {"OpenAI preset", provider("OpenAI 官方", "https://api.openai.com/v1", "responses", "gpt-5.5"), true},
        {"DeepSeek preset", provider("DeepSeek 官方", "https://api.deepseek.com", "chat_completions", "deepseek-chat"),
         false},
        {"Zhipu preset",
         provider("智谱官方", "https://open.bigmodel.cn/api/coding/paas/v4", "chat_completions", "glm-4.5"), false},
        {"custom, Responses", provider("custom", "https://relay.example/v1/", "responses", "gpt-5.5"), false},
        {"custom, Chat Completions", provider("custom", "http://127.0.0.1:9/api", "chat_completions", "my-model"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(codex_home());
        write_through(c.record);
        const std::string config = slurp(codex_home() / "config.toml");
        EXPECT_EQ(config.find("[model_providers.") == std::string::npos, c.builtin_openai) << config;
        if (!c.builtin_openai) {
            EXPECT_NE(config.find("wire_api = \"responses\"\n"), std::string::npos) << config;
        }

        const auto listed = codex({"mcp", "list"});
        EXPECT_EQ(listed.exit_code, 0) << config << listed.err;
        EXPECT_NE(listed.out.find("No MCP servers configured"), std::string::npos) << listed.out << listed.err;
        const auto status = codex({"login", "status"});
        EXPECT_EQ(status.exit_code, 0) << config << status.err;
        EXPECT_NE((status.out + status.err).find("API key configured"), std::string::npos)
            << status.out << status.err;
    }
}

// A ChatGPT login in auth.json, as Codex itself writes one, gives way to the key
// that a save writes: Codex then reports that key, and the login's tokens stay.
TEST_F(CodexPeer, ASavedKeyTakesOverFromAChatGptLogin) {
    const json login = {
        {"auth_mode", "chatgpt"},
        {"OPENAI_API_KEY", nullptr},
        {"last_refresh", "2026-01-01T00:00:00Z"},
        {"tokens",
         {{"id_token",
           "eyJhbGciOiJub25lIn0.eyJlbWFpbCI6InVzZXJAZXhhbXBsZS5jb20iLCJodHRwczovL2FwaS5vcGVuYWkuY29tL2F1dGgiOnsiY2hh"
           "dGdwdF9wbGFuX3R5cGUiOiJwbHVzIiwiY2hhdGdwdF9hY2NvdW50X2lkIjoiYWNjLTEifX0.sig"},
          {"access_token", "access"},
          {"refresh_token", "refresh"},
          {"account_id", "acc-1"}}}};
    for (const json& record : {provider("OpenAI 官方", "https://api.openai.com/v1", "responses", "gpt-5.5", "sk-saved"),
                               provider("custom", "http://127.0.0.1:9/v1", "responses", "m", "sk-saved")}) {
        SCOPED_TRACE(record["name"].get<std::string>());
        fs::remove_all(codex_home());
        provider_test::spit(codex_home() / "auth.json", login.dump());
        const auto before = codex({"login", "status"});
        EXPECT_NE((before.out + before.err).find("Logged in using ChatGPT"), std::string::npos)
            << before.out << before.err;

        write_through(record);
        const auto status = codex({"login", "status"});
        EXPECT_EQ(status.exit_code, 0) << status.err;
        EXPECT_NE((status.out + status.err).find("API key configured"), std::string::npos) << status.out << status.err;
        json expected = login;
        expected["auth_mode"] = "apikey";
        expected["OPENAI_API_KEY"] = "sk-saved";
        EXPECT_EQ(json::parse(slurp(codex_home() / "auth.json")), expected);
    }
}

// Codex keeps its files in CODEX_HOME when that is set, else in "$HOME/.codex";
// USERPROFILE plays no part on Linux. The save writes them where Codex looks,
// and Codex reports the saved key.
TEST_F(CodexPeer, ASaveGoesWhereCodexLooks) {
    const fs::path chosen = home.root() / "elsewhere" / "codex home";
    const fs::path profile = home.root() / "profile";
    const struct {
        const char* what;
        std::vector<std::string> env;
        fs::path folder;
    } cases[] = {
        {"CODEX_HOME", {"CODEX_HOME=" + chosen.string()}, chosen},
        {"USERPROFILE set", {"USERPROFILE=" + profile.string()}, codex_home()},
        {"USERPROFILE empty", {"USERPROFILE="}, codex_home()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(codex_home());
        fs::remove_all(chosen);
        fs::create_directories(chosen);
        extra_env = c.env;
        const auto before = codex({"login", "status"});
        EXPECT_NE((before.out + before.err).find("Not logged in"), std::string::npos) << before.out << before.err;

        write_through(provider("relay", "http://127.0.0.1:9/v1", "responses", "m", "sk-where-codex-looks"));
        const auto status = codex({"login", "status"});
        EXPECT_EQ(status.exit_code, 0) << status.err;
        EXPECT_NE((status.out + status.err).find("API key configured"), std::string::npos)
            << status.out << status.err;
        EXPECT_EQ(json::parse(slurp(c.folder / "auth.json"), nullptr, false), json({{"OPENAI_API_KEY", "sk-where-codex-looks"}}));
        for (const fs::path& other : {chosen, codex_home()}) {
            if (other != c.folder) {
                EXPECT_FALSE(fs::exists(other / "auth.json"));
            }
        }
        EXPECT_FALSE(fs::exists(profile));
        const auto listed = codex({"mcp", "list"});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
    }
}

TEST_F(CodexPeer, SendsItsRequestToALoopbackResponsesProvider) { expect_request_on_loopback("responses"); }

TEST_F(CodexPeer, SpeaksResponsesToAProviderSavedAsChatCompletions) { expect_request_on_loopback("chat_completions"); }

TEST_F(CodexPeer, BlanksPastedAroundTheUrlAndKeyNeverReachCodex) {
    expect_request_on_loopback("responses", " \t\u3000");
}

// A save killed right before each of its renames, between relays and OpenAI's
// own API in each direction: whatever it leaves, Codex sends no key to a server
// it was not saved for. Under the built-in "openai" provider `codex login
// status` shows OpenAI's key or none; a relay's request reaches that relay's
// loopback server with the relay's own key, and nothing reaches the other.
TEST_F(CodexPeer, AKilledSaveNeverLeavesAKeyForAnotherServer) {
    ambrel::testing::TestServer relay_one, relay_two;
    for (auto* server : {&relay_one, &relay_two}) {
        server->route("/v1/responses", ambrel::testing::Reply::with_status(500, "{}"));
    }
    const std::string openai = "https://api.openai.com/v1";
    const std::map<std::string, std::string> key_of = {{openai, "sk-openai-0123456789-OPENAI"},
                                                       {relay_one.url("/v1"), "sk-relay1-0123456789-RELAY1"},
                                                       {relay_two.url("/v1"), "sk-relay2-0123456789-RELAY2"}};
    // How `codex login status` shows a key: its first 8 and last 5 characters.
    const auto shown = [](const std::string& key) {
        return "API key configured - " + key.substr(0, 8) + "***" + key.substr(key.size() - 5);
    };
    const auto args_for = [&](const std::string& url) {
        return provider_test::provider_args(url == openai ? "OpenAI 官方" : "relay", url, key_of.at(url));
    };
    const struct {
        const char* what;
        std::string from, to;
    } cases[] = {
        {"a relay, then OpenAI", relay_one.url("/v1"), openai},
        {"OpenAI, then a relay", openai, relay_two.url("/v1")},
        {"a relay, then another", relay_one.url("/v1"), relay_two.url("/v1")},
    };
    for (const auto& c : cases) {
        int renames = 0;
        for (int n = 1; n <= 8 && renames == 0; ++n) {
            SCOPED_TRACE(std::string(c.what) + ", killed at rename " + std::to_string(n));
            fs::remove_all(codex_home());
            fs::create_directories(codex_home());
            write_through(nlohmann::json::parse(args_for(c.from))["provider"]);
            const auto killed = provider_test::run_killed_at_rename(
                n, {"env", "-C", workspace().string(), AMBREL_INVOKE, "write_provider_config", args_for(c.to)},
                child_env());
            if (killed.exit_code == 0) renames = n - 1;

            const std::string config = slurp(codex_home() / "config.toml");
            if (config.find("model_provider = \"openai\"\n") != std::string::npos) {
                const auto status = codex({"login", "status"});
                const std::string said = status.out + status.err;
                if (said.find("API key configured") != std::string::npos) {
                    EXPECT_NE(said.find(shown(key_of.at(openai))), std::string::npos) << said;
                }
                continue;
            }
            ASSERT_NE(config.find("model_provider = \"custom\"\n"), std::string::npos) << config;
            relay_one.clear_requests();
            relay_two.clear_requests();
            const auto run = codex({"exec", "--skip-git-repo-check", "-c", "model_providers.custom.request_max_retries=0",
                                    "-c", "model_providers.custom.stream_max_retries=0", "hi"});
            EXPECT_NE(run.exit_code, 124) << "codex exec did not end: " << run.err;
            const std::size_t reached = relay_one.requests().size() + relay_two.requests().size();
            EXPECT_GT(reached, 0u) << run.out << run.err;
            for (const auto* server : {&relay_one, &relay_two}) {
                for (const auto& r : server->requests()) {
                    EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer " + key_of.at(server->url("/v1")));
                }
            }
        }
        EXPECT_GE(renames, 2) << c.what << ": the save did not complete, or the kills did not reach it";
    }
}

// Old config.toml files (the writer's corpus, tests/provider_config/corpus),
// written through for a custom provider and for OpenAI's, load in Codex. A few
// old files hold settings of their own that Codex refuses in any file; those
// fail, and only on that setting (the last line of Codex's complaint names it).
TEST_F(CodexPeer, OldFilesOfTheCorpusLoadOnceWrittenThrough) {
    const std::map<std::string, std::string> refused_for_their_own = {
        {"array_of_owned_tables.toml", "in `hooks`"},                 // [[hooks]]: Codex wants a table
        {"arrays_of_tables.toml", "in `mcp_servers.docs.tools`"},     // an array where Codex wants a table
        {"bom.toml", "in `profiles.p.sandbox_mode`"},                 // sandbox_mode = "x"
        {"multiline_arrays.toml", "in `notify`"},                     // [notify]: Codex wants an array
        {"profiles_with_owned_keys.toml", "in `model_providers`"},    // [model_providers.ollama]: built in
        {"provider_subtables.toml", "in `model_providers`"},          // the same
    };
    std::vector<fs::path> corpus;
    for (const auto& entry : fs::directory_iterator(AMBREL_CONFIG_CORPUS)) {
        if (entry.path().extension() == ".toml") corpus.push_back(entry.path());
    }
    std::sort(corpus.begin(), corpus.end());
    ASSERT_GE(corpus.size(), refused_for_their_own.size() * 2);
    const auto last_line = [](const std::string& text) {
        std::string last, line;
        std::istringstream in(text);
        while (std::getline(in, line)) {
            if (!trim_view(line).empty()) last = std::string(trim_view(line));
        }
        return last;
    };
    for (const fs::path& old : corpus) {
        const auto refused = refused_for_their_own.find(old.filename().string());
        for (const char* base_url : {"http://127.0.0.1:9/v1", "https://api.openai.com/v1"}) {
            SCOPED_TRACE(old.filename().string() + " / " + base_url);
            fs::remove_all(codex_home());
            provider_test::spit(codex_home() / "config.toml", slurp(old));
            write_through(provider("relay", base_url, "chat_completions", "m"));
            const auto listed = codex({"mcp", "list"});
            const std::string config = slurp(codex_home() / "config.toml");
            if (refused == refused_for_their_own.end()) {
                EXPECT_EQ(listed.exit_code, 0) << config << listed.err;
            } else {
                EXPECT_NE(listed.exit_code, 0) << config;
                EXPECT_EQ(last_line(listed.err), refused->second) << config << listed.err;
            }
        }
    }
}

// The plain start of open_codex hands the desktop's terminal the command line
// `codex --cd=<workspace>`. Run as a terminal would run it, in a pseudo-terminal,
// the real Codex shows its interactive screen rooted at that workspace (its path
// is on the screen), not a usage error; also for a workspace whose name begins
// with "-", which the plain start gives as it stands (relative, from
// USERPROFILE) when the current folder is gone.
TEST_F(CodexPeer, ThePlainStartsCommandLineShowsCodexForTheWorkspace) {
    ambrel::testing::TestServer server;
    server.fallback([](const auto&) { return ambrel::testing::Reply::with_status(500, "{}"); });
    write_through(provider("中转 relay", server.url("/v1"), "responses", "loop-model"));

    // A stand-in terminal under the first name GIO looks for records the command.
    const fs::path terminal_dir = home.root() / "terminal-bin";
    const fs::path record = home.root() / "terminal-argv";
    fs::create_directories(terminal_dir);
    provider_test::spit(terminal_dir / "gnome-terminal",
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shell_quoted(record.string()) + "\n");
    fs::permissions(terminal_dir / "gnome-terminal", fs::perms::owner_all);

    const struct {
        const char* what;
        std::string folder;       // under workspace()
        bool from_userprofile;    // the current folder is gone; USERPROFILE names the folder, relative
    } cases[] = {
        {"the current folder", "my work 工作区", false},
        {"relative, beginning with a dash", "-x 工作区", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path ws = workspace() / c.folder;
        fs::create_directories(ws);
        fs::remove(record);
        auto env = child_env();
        env[0] = "PATH=" + terminal_dir.string() + ":" + env[0].substr(5);
        env.push_back(std::string("CODEX_CLI_PATH=") + CODEX_CLI);
        std::string given = ws.string();
        std::vector<std::string> invoke = {"env", "-C", ws.string(), AMBREL_INVOKE, "open_codex",
                                           R"({"enhancedMenu":false})"};
        if (c.from_userprofile) {
            given = c.folder;
            env.push_back("USERPROFILE=" + given);
            const fs::path gone = home.root() / "gone";
            invoke = {"sh", "-c", "mkdir -p \"$1\" && cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"", "sh",
                      gone.string(), AMBREL_INVOKE, "open_codex", R"({"enhancedMenu":false})"};
        }
        const auto opened = run_process(invoke, env);
        ASSERT_EQ(opened.out, "null\n") << opened.err;
        std::vector<std::string> command;
        std::istringstream lines(slurp(record));
        for (std::string line; std::getline(lines, line);) command.push_back(line);
        ASSERT_EQ(command, (std::vector<std::string>{"--", CODEX_CLI, "--cd=" + given}));

        // The terminal runs in the folder that a relative workspace is relative to.
        std::string line = "stty cols 120 rows 40; exec";
        for (std::size_t i = 1; i < command.size(); ++i) line += " " + shell_quoted(command[i]);
        env.push_back("TERM=xterm-256color");
        const std::string want_path = screen_text(ws.string());
        const std::string raw = run_until(
            {"env", "-C", workspace().string(), "script", "-qfec", line, "/dev/null"}, env, home.root() / "screen",
            [&](const std::string& out) { return screen_text(out).find(want_path) != std::string::npos; },
            std::chrono::seconds(90));
        const std::string screen = screen_text(raw);
        EXPECT_NE(screen.find("OpenAICodex"), std::string::npos) << raw;
        EXPECT_NE(screen.find(want_path), std::string::npos) << raw;
        EXPECT_EQ(screen.find("error:"), std::string::npos) << raw;
        EXPECT_EQ(screen.find("Usage:"), std::string::npos) << raw;
    }
}

}  // namespace
}  // namespace ambrel
