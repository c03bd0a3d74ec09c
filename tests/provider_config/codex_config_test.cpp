// Codex's config.toml / auth.json writer, against real files in temporary folders.
// Every config.toml produced here is also read back with python3's tomllib.
#include "provider_config/codex_config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "another_user.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "scoped_env.hpp"
#include "provider_config/provider_config.hpp"
#include "support.hpp"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using provider_test::entries_below;
using provider_test::mode_of;
using provider_test::read_toml;
using provider_test::slurp;
using provider_test::spit;

CodexProviderConfig relay() {
    return CodexProviderConfig{"relay", "https://relay.example/v1", "sk-test", "responses", "gpt-5-codex",
                               "ambrel-test"};
}

const std::string kTop =
    "model = \"gpt-5-codex\"\n"
    "model_provider = \"custom\"\n"
    "cli_auth_credentials_store = \"file\"\n"
    "\n";
const std::string kTable =
    "[model_providers.custom]\n"
    "name = \"relay\"\n"
    "base_url = \"https://relay.example/v1\"\n"
    "wire_api = \"responses\"\n"
    "requires_openai_auth = false\n"
    "experimental_bearer_token = \"sk-test\"\n";

// Writes `text` and checks that python's TOML reader accepts it; returns the document.
nlohmann::json expect_valid_toml(const fs::path& dir, const std::string& text) {
    const fs::path file = dir / "check.toml";
    spit(file, text);
    std::string error;
    auto doc = read_toml(file, &error);
    EXPECT_TRUE(doc.has_value()) << error << "\n" << text;
    return doc.value_or(nlohmann::json());
}

TEST(TomlStringLiteral, EscapesExactlyTheCharactersTomlForbids) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01\x1b\x1f", R"("\u0001\u001b\u001f")"},
        {"\x7f", R"("\u007f")"},
        {"中文 é \xc2\x85 '", "\"中文 é \xc2\x85 '\""},  // non-ASCII (C1 included) and ' unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(toml_string_literal(c.in), c.out) << c.in;
}

TEST(LineFilter, KeepsForeignLinesAndDropsOwnedTablesAndKeys) {
    const struct {
        const char* what;
        std::string old_text, retained;
    } cases[] = {
        {"owned keys, however spaced", "  model = \"a\"\nmodel=\"b\"\nmodel_provider = \"x\"\ncli_auth_credentials_store = \"keyring\"\n", ""},
        {"keys that only look alike", "models = 1\n# model = \"a\"\nmodel_reasoning_effort = \"high\"\n\"model.x\" = 2\n",
         "models = 1\n# model = \"a\"\nmodel_reasoning_effort = \"high\"\n\"model.x\" = 2"},
        {"both provider tables with blanks and comments inside",
         "a = 1\n[model_providers.openai]\nname = \"o\"\n\n# note\n[model_providers.custom]\nname = \"c\"\n[tui]\nb = 2\n",
         "a = 1\n[tui]\nb = 2"},
        {"sub-tables and arrays of tables of the two providers go with them",
         "[model_providers.custom.http_headers]\nAuthorization = \"Bearer old\"\n[[model_providers.custom]]\nname = \"a\"\n"
         "[model_providers.openai . 'query_params']\nv = \"1\"\n[model_providers.other]\nname = \"x\"\n"
         "[model_providers.other.http_headers]\nX = \"1\"\n",
         "[model_providers.other]\nname = \"x\"\n[model_providers.other.http_headers]\nX = \"1\""},
        {"quoted and dotted spellings of the owned keys and tables",
         "\"model\" = \"a\"\n'model_provider' = \"b\"\nmodel_providers.custom.name = \"c\"\nmodel_providers . 'openai' = {}\n"
         "model_providers.other.name = \"kept\"\n[model_providers.\"cust\\u006fm\"]\nname = \"d\"\n[model_providers]\n"
         "custom = { name = \"e\" }\n\"openai\".name = \"f\"\nother = { name = \"g\" }\n",
         "model_providers.other.name = \"kept\"\n[model_providers]\nother = { name = \"g\" }"},
        {"a top-level inline model_providers table cannot take the new provider table",
         "model_providers = { custom = { name = \"a\" } }\nb = 1\n", "b = 1"},
        {"string bodies are neither headers nor keys",
         "a = \"\"\"\n[model_providers.custom]\nmodel = \"x\"\n\"\"\"\nb = '''\n[tui]\nmodel_provider = 1\n'''\n",
         "a = \"\"\"\n[model_providers.custom]\nmodel = \"x\"\n\"\"\"\nb = '''\n[tui]\nmodel_provider = 1\n'''"},
        {"escaped and doubled quotes and a line-ending backslash stay inside the body",
         "a = \"\"\"x \\\"\"\" \"\"y\\\n[model_providers.custom]\nmodel = 1 \"\"\"\"\nc = 2\n",
         "a = \"\"\"x \\\"\"\" \"\"y\\\n[model_providers.custom]\nmodel = 1 \"\"\"\"\nc = 2"},
        {"the body of a dropped value goes with it",
         "model = \"\"\"\ngpt-5\n[tui]\n\"\"\"\n[model_providers.custom]\nname = '''\n[tui]\n'''\nh = [\n  [\"a\"],\n]\n"
         "k = 1\n[x]\ny = 2\n",
         "[x]\ny = 2"},
        {"an array spanning lines is one value",
         "n = [\n  [\"a\"],\n  \"[model_providers.custom]\",\n  { model = 1 },\n]\nm = 2\n",
         "n = [\n  [\"a\"],\n  \"[model_providers.custom]\",\n  { model = 1 },\n]\nm = 2"},
        {"a model key is dropped in every table", "[profiles.work]\nmodel = \"o3\"\napproval_policy = \"never\"\n",
         "[profiles.work]\napproval_policy = \"never\""},
        {"CRLF ends and a lone CR", "a = 1\r\nb = \"x\ry\"\r\n", "a = 1\nb = \"x\ry\""},
        {"last line without line feed", "a = 1\nb = 2", "a = 1\nb = 2"},
        {"blank lines are kept as they stand", "a = 1\n\n  \nb = 2\n", "a = 1\n\n  \nb = 2"},
        // Forms of the owned headers and keys that would otherwise leave them twice.
        {"header followed by a comment", "[model_providers.custom] # mine\nname = \"c\"\n[x]\n", "[x]"},
        {"blanks inside the brackets", "[ model_providers . openai ]\nname = \"o\"\n[\tmodel_providers.custom\t]\nb = 1\n", ""},
        {"byte-order mark before a key", "\xEF\xBB\xBFmodel = \"a\"\nb = 1\n", "b = 1"},
        {"byte-order mark before a header", "\xEF\xBB\xBF[model_providers.custom]\nname = \"c\"\n", ""},
        {"a commented header ends the dropped table",
         "[model_providers.custom]\nname = \"c\"\n[profiles.p] # work\nsandbox = \"x\"\n",
         "[profiles.p] # work\nsandbox = \"x\""},
        {"a quoted '#' is no comment", "[\"a#b\"]\nc = 1\n", "[\"a#b\"]\nc = 1"},
        // TOML 1.1 escapes (\e, \xHH), which Codex reads in quoted keys.
        {"a string body under a key with a TOML 1.1 escape stays whole",
         "\"note\\e\" = \"\"\"\nmodel = \"inside\"\n[model_providers.custom]\n\"\"\"\nb = 1\n",
         "\"note\\e\" = \"\"\"\nmodel = \"inside\"\n[model_providers.custom]\n\"\"\"\nb = 1"},
        {"owned keys and tables spelled with TOML 1.1 escapes",
         "\"mod\\x65l\" = \"o3\"\n\"\\x6dodel_provider\" = \"x\"\n[model_providers.\"cust\\x6fm\"]\n"
         "experimental_bearer_token = \"sk-old\"\n[x]\n\"\\x6d\\x6f\\x64\\x65\\x6c\\e\" = 1\n",
         "[x]\n\"\\x6d\\x6f\\x64\\x65\\x6c\\e\" = 1"},
        {"a key the filter cannot read is kept with every line of its value",
         "\"a\\q\" = \"\"\"\nmodel = 1\n[model_providers.custom]\n\"\"\"\nb = 2\n",
         "\"a\\q\" = \"\"\"\nmodel = 1\n[model_providers.custom]\n\"\"\"\nb = 2"},
        {"an unreadable key in a dropped table goes with its whole value",
         "[model_providers.custom]\n\"a\\q\" = '''\n[x]\n'''\nc = 1\n[y]\n", "[y]"},
        // The new file sets the three keys and a model_providers table at the top
        // level: an old table, array of tables or dotted key of those names would
        // stand beside them (TOML: "duplicate key"), so it goes whole.
        {"owned keys used as tables go with their bodies and sub-tables",
         "a = 1\n[model]\nx = 1\n\n[model.sub]\ny = 2\n[\"model_provider\"] # old\nid = \"x\"\n"
         "[ cli_auth_credentials_store ]\nk = 1\n[[model.list]]\nz = 3\n[[cli_auth_credentials_store]]\nw = 4\n"
         "[tui]\nb = 2\n[profiles.p.model]\nc = 3\n",
         "a = 1\n[tui]\nb = 2\n[profiles.p.model]\nc = 3"},
        {"owned keys as dotted prefixes at the top level, not in other tables",
         "model.x = 1\n'model' . \"y\" = 2\nmodel_provider.id = \"a\"\ncli_auth_credentials_store.k = { v = 1 }\n"
         "\"model.z\" = 3\n[profiles.p]\nmodel.x = 4\n",
         "\"model.z\" = 3\n[profiles.p]\nmodel.x = 4"},
        {"an array of model_providers tables goes with its bodies and the tables of its elements",
         "[[model_providers]]\nname = \"a\"\ncustom = { name = \"b\" }\n\n[[ model_providers ]] # second\nname = \"c\"\n"
         "[model_providers.custom]\nname = \"d\"\n[[model_providers.other]]\nname = \"e\"\n[tui]\n"
         "[model_providers.extra.http_headers]\nX = \"1\"\n",
         "[tui]"},
        {"dotted owned keys of other tables go as under those tables' headers",
         "profiles.work.model = \"o3\"\nprofiles.work.approval_policy = \"never\"\n"
         "profiles . home . \"model_provider\" = \"x\"\n[profiles.ci]\nsandbox = \"y\"\n"
         "'tools'.cli_auth_credentials_store = 1\n",
         "profiles.work.approval_policy = \"never\"\n[profiles.ci]\nsandbox = \"y\""},
    };
    for (const auto& c : cases) EXPECT_EQ(retained_config_text(c.old_text), c.retained) << c.what;
}

TEST(BuildConfigToml, AssemblesNewSettingsAroundTheKeptText) {
    ScopedHome home;
    const struct {
        const char* what;
        std::string old_text, expected;
    } cases[] = {
        {"no old file", "", kTop + kTable},
        {"only owned lines", "model = \"o3\"\n[model_providers.custom]\nname = \"old\"\n\n", kTop + kTable},
        {"white space only", " \n\t\r\n", kTop + kTable},
        {"settings, a dropped table and a profile",
         "model = \"o3\"\napproval_policy = \"never\"\n\n[model_providers.custom]\nname = \"old\"\n\n"
         "[profiles.work]\nmodel = \"x\"\n",
         kTop + "approval_policy = \"never\"\n\n[profiles.work]\n\n" + kTable},
        {"CRLF file", "approval_policy = \"never\"\r\n[tui]\r\nnotifications = true\r\n",
         kTop + "approval_policy = \"never\"\n[tui]\nnotifications = true\n\n" + kTable},
        {"kept text is trimmed at both ends", "\n\n  a = 1\n\n\n", kTop + "a = 1\n\n" + kTable},
        {"owned forms a plain match would miss, which would leave them twice",
         "\xEF\xBB\xBFmodel = \"o3\"\n[ model_providers.custom ] # old\nname = \"old\"\n[profiles.p] # work\n"
         "sandbox = \"x\"\n",
         kTop + "[profiles.p] # work\nsandbox = \"x\"\n\n" + kTable},
    };
    for (const auto& c : cases) {
        const std::string text = build_config_toml(c.old_text, relay());
        EXPECT_EQ(text, c.expected) << c.what;
        const auto doc = expect_valid_toml(home.root(), text);
        ASSERT_TRUE(doc.is_object()) << c.what;
        EXPECT_EQ(doc["model_providers"]["custom"]["name"], "relay") << c.what;
    }
}

TEST(BuildConfigToml, DerivesProviderIdWireApiAndModel) {
    ScopedHome home;
    // Codex refuses a file that redefines its built-in "openai" provider or names
    // wire_api "chat": OpenAI's own URL selects the built-in provider with no
    // table, and every other provider is spoken to over Responses.
    const struct {
        std::string base_url, protocol;
        std::optional<std::string> model;
        std::string id, model_line;
    } cases[] = {
        {"https://api.openai.com/v1", "responses", "o3", "openai", "model = \"o3\""},
        {"https://api.openai.com/v1///", "responses", "o3", "openai", "model = \"o3\""},
        {"https://api.openai.com/v1", "chat_completions", "o3", "openai", "model = \"o3\""},
        {"https://api.openai.com/v1 ", "responses", "o3", "custom", "model = \"o3\""},
        {"https://API.openai.com/v1", "responses", "o3", "custom", "model = \"o3\""},
        {"", "responses", "o3", "custom", "model = \"o3\""},
        {"https://relay.example/v1", "chat_completions", std::nullopt, "custom", "model = \"gpt-5\""},
        {"https://relay.example/v1", "Chat_Completions", "", "custom", "model = \"gpt-5\""},
        {"https://relay.example/v1", "anything", " ", "custom", "model = \" \""},
    };
    for (const auto& c : cases) {
        CodexProviderConfig p = relay();
        p.base_url = c.base_url;
        p.protocol = c.protocol;
        p.default_model = c.model;
        const bool openai = c.id == "openai";
        const std::string top =
            c.model_line + "\nmodel_provider = \"" + c.id + "\"\ncli_auth_credentials_store = \"file\"\n";
        const std::string expected =
            openai ? top
                   : top + "\n[model_providers.custom]\nname = \"relay\"\nbase_url = " +
                         toml_string_literal(c.base_url) +
                         "\nwire_api = \"responses\"\nrequires_openai_auth = false\n"
                         "experimental_bearer_token = \"sk-test\"\n";
        EXPECT_EQ(build_config_toml("", p), expected) << c.base_url << " / " << c.protocol;
        const auto doc = expect_valid_toml(home.root(), expected);
        ASSERT_TRUE(doc.is_object());
        EXPECT_EQ(doc.contains("model_providers"), !openai);
        // The kept text sits between the new settings and the table, or ends the
        // file when there is no table; either way it stays where it was in TOML.
        const std::string with_kept = build_config_toml("[model_providers.openai]\nname = \"old\"\n[tui]\nx = 1\n", p);
        EXPECT_EQ(with_kept, openai ? top + "\n[tui]\nx = 1\n"
                                    : top + "\n[tui]\nx = 1\n" + expected.substr(top.size()));
        const auto kept_doc = expect_valid_toml(home.root(), with_kept);
        EXPECT_EQ(kept_doc["tui"]["x"], 1);
        EXPECT_EQ(kept_doc["model_provider"], c.id);
    }
}

TEST(BuildConfigToml, AwkwardKeysAndNamesSurviveATomlReader) {
    ScopedHome home;
    CodexProviderConfig p = relay();
    p.api_key = std::string("sk-\"quote\\back\nline\x7f\x01\ttab中\0end", 33);
    p.name = "名字 \"x\"\r";
    p.default_model = "m\\1";
    const auto doc = expect_valid_toml(home.root(), build_config_toml("[profiles.p]\nsandbox = \"x\"\n", p));
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["model_providers"]["custom"]["experimental_bearer_token"], p.api_key);
    EXPECT_EQ(doc["model_providers"]["custom"]["name"], p.name);
    EXPECT_EQ(doc["model"], "m\\1");
    EXPECT_EQ(doc["profiles"]["p"]["sandbox"], "x");
}

// Every old config.toml of the corpus (one file each in tests/provider_config/corpus),
// rewritten for both provider kinds and read back by python's TOML reader: the new
// file holds exactly the writer's settings, as a rewrite of no file does, and every
// other table and key of the old file with its old value.
TEST(ConfigCorpus, RewriteKeepsEverythingElseAndOwnsItsSettings) {
    ScopedHome home;
    std::vector<fs::path> corpus;
    for (const auto& entry : fs::directory_iterator(AMBREL_CONFIG_CORPUS)) {
        if (entry.path().extension() == ".toml") corpus.push_back(entry.path());
    }
    std::sort(corpus.begin(), corpus.end());
    ASSERT_GE(corpus.size(), 30u);
    CodexProviderConfig openai = relay();
    openai.base_url = std::string(kOpenAiApiBaseUrl) + "/";
    for (const CodexProviderConfig& provider : {relay(), openai}) {
        const fs::path out = home.root() / (provider.base_url == relay().base_url ? "custom" : "openai");
        fs::create_directories(out);
        std::vector<std::string> args = {provider_test::kPython3, AMBREL_COMPARE_CONFIG};
        args.push_back((out / "fresh.toml").string());
        spit(args.back(), build_config_toml("", provider));
        for (const fs::path& old : corpus) {
            args.push_back(old.string());
            args.push_back((out / old.filename()).string());
            spit(args.back(), build_config_toml(slurp(old), provider));
        }
        const auto r = provider_test::run_process(args);
        EXPECT_EQ(r.exit_code, 0) << "for " << provider.base_url << ":\n" << r.out << r.err;
    }
}

// ---- the command on real files ----------------------------------------------------

class WriteProviderConfig : public ::testing::Test {
protected:
    ScopedHome env;
    fs::path codex = env.root() / "home" / ".codex";
    fs::path config = codex / "config.toml";
    fs::path auth = codex / "auth.json";
};

// Names in the Codex home that a save's temporary files take.
std::vector<std::string> temporaries_in(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) found.push_back(name);
    }
    return found;
}

// A save in a child process (provider_test::in_child_within_deadline): its
// error text, "" on success, or what ended it otherwise. `file_size_limit`: no
// file of the child grows beyond it (a write past it fails as on a full disk).
std::string save_within_deadline(const CodexProviderConfig& provider, rlim_t file_size_limit = RLIM_INFINITY) {
    return provider_test::in_child_within_deadline([&] {
        const struct rlimit file_size = {file_size_limit, file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &file_size);
        ::signal(SIGXFSZ, SIG_IGN);
        const auto result = write_provider_config(provider);
        return result.ok() ? std::string() : result.error();
    });
}

// The same save by the headless runner (a copy that user can reach) run as
// "nobody", with this process's environment: its error text, "" on success, or
// all it printed otherwise. Only where another_user::available().
std::string save_as_another_user(const CodexProviderConfig& provider) {
    std::vector<std::string> argv = another_user::setpriv_argv();
    argv.insert(argv.end(), {another_user::reachable_copy(AMBREL_INVOKE), "write_provider_config",
                             provider_test::provider_args(provider.name, provider.base_url, provider.api_key,
                                                          provider.default_model.value_or(""))});
    const auto r = provider_test::run_process(argv);
    if (r.out == "null\n") return "";
    if (r.out.starts_with("error: ") && r.out.ends_with("\n")) return r.out.substr(7, r.out.size() - 8);
    return r.out + r.err;
}

TEST_F(WriteProviderConfig, FreshHomeGetsOwnerOnlyFilesAndNoBackups) {
    ASSERT_TRUE(write_provider_config(relay()).ok());
    EXPECT_EQ(slurp(config), kTop + kTable);
    EXPECT_EQ(slurp(auth), "{\n  \"OPENAI_API_KEY\": \"sk-test\"\n}");
    EXPECT_EQ(mode_of(codex), 0700u);
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_EQ(mode_of(auth), 0600u);
    // Beside them only the lock file of the saves.
    EXPECT_EQ(mode_of(codex / ".save.lock"), 0600u);
    EXPECT_EQ(entries_below(codex), (std::vector<std::string>{".save.lock", "auth.json", "config.toml"}));
}

// On Linux Codex reads its files from "$HOME/.codex" (CODEX_HOME aside):
// USERPROFILE, set or empty, plays no part. A relative HOME would be taken
// relative to whatever folder Codex is started in, so the save refuses it
// rather than write into its own working folder.
TEST_F(WriteProviderConfig, HomeDecidesWhereCodexLooksNotUserProfile) {
    const fs::path work = env.root() / "work";
    fs::create_directories(work);
    const struct {
        const char* what;
        const char* name;
        std::optional<std::string> value;
        std::string error;  // empty: written to $HOME/.codex
    } cases[] = {
        {"USERPROFILE set", "USERPROFILE", (env.root() / "profile").string(), ""},
        {"USERPROFILE empty", "USERPROFILE", "", ""},
        {"HOME relative", "HOME", "relative-home", "HOME 不是绝对路径: relative-home"},
        {"HOME a blank", "HOME", " ", "HOME 不是绝对路径:  "},
        // Codex reads such a path with each bad byte replaced, so it never finds
        // what would be written at the bytes' own path.
        {"HOME not UTF-8", "HOME", (env.root() / "home\xff\xc3").string(),
         "HOME 不是有效的 UTF-8: " + (env.root() / "home\uFFFD\uFFFD").string()},
    };
    const fs::path before = fs::current_path();
    fs::current_path(work);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv scoped;
        scoped.set(c.name, *c.value);
        const auto result = write_provider_config(relay());
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(slurp(config), kTop + kTable);
            EXPECT_EQ(slurp(auth), "{\n  \"OPENAI_API_KEY\": \"sk-test\"\n}");
        } else {
            EXPECT_EQ(result.ok() ? "" : result.error(), c.error);
        }
        EXPECT_FALSE(fs::exists(env.root() / "profile"));
        EXPECT_FALSE(fs::exists(env.root() / "home\xff\xc3"));
        EXPECT_TRUE(fs::is_empty(work));
        fs::remove_all(codex);
    }
    fs::current_path(before);
}

// With HOME unset or empty Codex takes the home folder of the user's passwd
// entry, and so does the save: never the working folder. Run as "nobody", whose
// home (/nonexistent) cannot be created, the save fails there.
TEST_F(WriteProviderConfig, WithoutHomeTheSaveGoesToThePasswdHome) {
    if (!another_user::available()) GTEST_SKIP() << "cannot run the runner as another user here";
    const struct passwd* nobody = ::getpwuid(65534);
    ASSERT_NE(nobody, nullptr);
    ASSERT_FALSE(fs::exists(fs::path(nobody->pw_dir) / ".codex"));
    const fs::path work = env.root() / "work";
    const fs::path data = env.root() / "data";
    fs::create_directories(work);
    fs::create_directories(data);
    fs::permissions(env.root(), fs::perms::all);
    fs::permissions(work, fs::perms::all);
    fs::permissions(data, fs::perms::all);
    const std::string args = R"({"provider":{"name":"relay","base_url":"https://relay.example/v1","api_key":"sk-test",)"
                             R"("protocol":"responses","default_model":"m","user_agent":"ambrel-test"}})";
    for (const char* home : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
        std::vector<std::string> child_env = {"PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + data.string()};
        if (home) child_env.push_back(std::string("HOME=") + home);
        std::vector<std::string> argv = {"env", "-C", work.string()};
        for (const std::string& a : another_user::setpriv_argv()) argv.push_back(a);
        argv.insert(argv.end(), {another_user::reachable_copy(AMBREL_INVOKE), "write_provider_config", args});
        const auto r = provider_test::run_process(argv, child_env);
        EXPECT_EQ(r.out, "error: 创建 Codex 配置目录失败: " + std::string(nobody->pw_dir) +
                             ": Permission denied (os error 13)\n")
            << r.err;
        EXPECT_TRUE(fs::is_empty(work));
    }
}

// Codex reads its files from CODEX_HOME when that is set and not empty, and
// refuses one that names no existing folder: the save writes there, or fails
// with that reason, and never falls back to the home folder's ".codex".
TEST_F(WriteProviderConfig, CodexHomeWinsWhenSetAndNotEmpty) {
    const fs::path chosen = env.root() / "chosen";
    const fs::path work = env.root() / "work";
    fs::create_directories(chosen);
    fs::create_directories(work / "relative");
    const fs::path not_utf8 = env.root() / "chosen\xe4\xb8";
    fs::create_directories(not_utf8);
    fs::create_symlink(chosen, env.root() / "linked");
    spit(env.root() / "a-file", "x");
    const std::string missing = (env.root() / "missing").string();
    const struct {
        const char* what;
        std::string value;
        fs::path written;  // empty: the save fails
        std::string error;
    } cases[] = {
        {"an absolute folder", chosen.string(), chosen, ""},
        {"a link to a folder", (env.root() / "linked").string(), chosen, ""},
        {"a folder relative to the working folder", "relative", work / "relative", ""},
        {"empty: as if not set", "", codex, ""},
        {"a missing folder", missing, {}, "CODEX_HOME 指向的文件夹不存在: " + missing},
        {"a file", (env.root() / "a-file").string(), {}, "CODEX_HOME 指向的不是文件夹: " + (env.root() / "a-file").string()},
        {"a blank", " ", {}, "CODEX_HOME 指向的文件夹不存在:  "},
        {"an existing folder whose name is not UTF-8", not_utf8.string(), {},
         "CODEX_HOME 不是有效的 UTF-8: " + (env.root() / "chosen\uFFFD").string()},
    };
    const fs::path before = fs::current_path();
    fs::current_path(work);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env.set("CODEX_HOME", c.value);
        const auto result = write_provider_config(relay());
        if (c.written.empty()) {
            EXPECT_EQ(result.ok() ? "" : result.error(), c.error);
            EXPECT_FALSE(fs::exists(missing));
            EXPECT_FALSE(fs::exists(work / " "));
            EXPECT_TRUE(fs::is_empty(not_utf8));
        } else {
            EXPECT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(slurp(c.written / "config.toml"), kTop + kTable);
            EXPECT_EQ(slurp(c.written / "auth.json"), "{\n  \"OPENAI_API_KEY\": \"sk-test\"\n}");
            fs::remove(c.written / "config.toml");
            fs::remove(c.written / "auth.json");
        }
        if (c.written != codex) {
            EXPECT_FALSE(fs::exists(codex));
        }
        fs::remove_all(codex);
    }
    fs::current_path(before);

    // HOME is not needed then.
    env.unset("HOME");
    env.set("CODEX_HOME", chosen.string());
    const auto result = write_provider_config(relay());
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(fs::exists(chosen / "auth.json"));
}

TEST_F(WriteProviderConfig, BackupsCopyEachFileToTheFirstFreeName) {
    spit(config, "approval_policy = \"never\"\nmodel = \"o3\"\n");
    spit(auth, "{\"tokens\": {\"b\": 1, \"a\": [true, null]}, \"OPENAI_API_KEY\": \"old\"}");
    ::chmod(config.c_str(), 0644);
    spit(codex / "config.toml.bak", "first");
    spit(codex / "config.toml.bak.2", "third");
    ASSERT_TRUE(write_provider_config(relay()).ok());

    EXPECT_EQ(slurp(codex / "config.toml.bak.1"), "approval_policy = \"never\"\nmodel = \"o3\"\n");
    EXPECT_EQ(slurp(codex / "config.toml.bak"), "first");
    EXPECT_EQ(slurp(codex / "config.toml.bak.2"), "third");
    EXPECT_EQ(slurp(codex / "auth.json.bak"),
              "{\"tokens\": {\"b\": 1, \"a\": [true, null]}, \"OPENAI_API_KEY\": \"old\"}");
    EXPECT_EQ(mode_of(codex / "config.toml.bak.1"), 0600u);
    EXPECT_EQ(mode_of(codex / "auth.json.bak"), 0600u);
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_EQ(slurp(config), kTop + "approval_policy = \"never\"\n\n" + kTable);
    EXPECT_EQ(slurp(auth),
              "{\n  \"OPENAI_API_KEY\": \"sk-test\",\n  \"tokens\": {\n    \"a\": [\n      true,\n      null\n    ],\n"
              "    \"b\": 1\n  }\n}");

    // A second save backs up again, never reusing a name.
    ASSERT_TRUE(write_provider_config(relay()).ok());
    EXPECT_EQ(slurp(codex / "config.toml.bak.3"), kTop + "approval_policy = \"never\"\n\n" + kTable);
    EXPECT_TRUE(fs::exists(codex / "auth.json.bak.1"));
}

TEST_F(WriteProviderConfig, DanglingLinkAtTheBackupNameIsSkippedNotFollowed) {
    spit(config, "a = 1\n");
    const fs::path outside = env.root() / "elsewhere" / "planted";
    fs::create_symlink(outside, codex / "config.toml.bak");
    ASSERT_TRUE(write_provider_config(relay()).ok());
    EXPECT_EQ(slurp(codex / "config.toml.bak.1"), "a = 1\n");
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(codex / "config.toml.bak"));
}

TEST_F(WriteProviderConfig, AuthJsonCases) {
    const struct {
        const char* what;
        std::string old_auth, expected;
    } cases[] = {
        {"array is replaced", "[1, 2]", "{\n  \"OPENAI_API_KEY\": \"sk-test\"\n}"},
        {"null is replaced", "null", "{\n  \"OPENAI_API_KEY\": \"sk-test\"\n}"},
        {"repeated key keeps its last value, keys sorted",
         "{\"z\": 1, \"a\": 2, \"z\": \"last\", \"B\": {}, \"e\": []}  \n",
         "{\n  \"B\": {},\n  \"OPENAI_API_KEY\": \"sk-test\",\n  \"a\": 2,\n  \"e\": [],\n  \"z\": \"last\"\n}"},
        // Codex uses the login that "auth_mode" names ahead of the key.
        {"a ChatGPT login gives way to the key, its other members stay",
         "{\"auth_mode\": \"chatgpt\", \"OPENAI_API_KEY\": null, \"last_refresh\": \"2026-01-01T00:00:00Z\", "
         "\"tokens\": {\"id_token\": \"h.p.s\", \"access_token\": \"at\", \"refresh_token\": \"rt\", \"account_id\": \"a\"}}",
         "{\n  \"OPENAI_API_KEY\": \"sk-test\",\n  \"auth_mode\": \"apikey\",\n  \"last_refresh\": \"2026-01-01T00:00:00Z\",\n"
         "  \"tokens\": {\n    \"access_token\": \"at\",\n    \"account_id\": \"a\",\n    \"id_token\": \"h.p.s\",\n"
         "    \"refresh_token\": \"rt\"\n  }\n}"},
        {"an API-key login stays as it is", "{\"auth_mode\": \"apikey\"}",
         "{\n  \"OPENAI_API_KEY\": \"sk-test\",\n  \"auth_mode\": \"apikey\"\n}"},
    };
    for (const auto& c : cases) {
        spit(auth, c.old_auth);
        ASSERT_TRUE(write_provider_config(relay()).ok()) << c.what;
        EXPECT_EQ(slurp(auth), c.expected) << c.what;
    }
}

// Both files are read and checked, and both new texts made, before anything is
// written: an auth.json that cannot be taken over stops the save with Codex's
// files as they were, config.toml included, and no backup made.
TEST_F(WriteProviderConfig, UnreadableAuthJsonStopsTheSaveBeforeAnythingIsWritten) {
    std::string deep;
    for (int i = 0; i < 100'000; ++i) deep += "[";
    const struct {
        const char* what;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"empty", [&] { spit(auth, ""); }, "读取 auth.json 失败: EOF while parsing a value at line 1 column 0"},
        {"trailing characters", [&] { spit(auth, "{\"a\": 1} x"); },
         "读取 auth.json 失败: trailing characters at line 1 column 10"},
        {"a byte-order mark", [&] { spit(auth, "\xEF\xBB\xBF{\"a\": 1}"); },
         "读取 auth.json 失败: expected value at line 1 column 1"},
        {"over 4 MiB", [&] { spit(auth, "{\"a\": \"" + std::string(4 * 1024 * 1024, 'x') + "\"}"); },
         "读取 auth.json 失败: 文件大于 4 MiB"},
        {"nested too deep", [&] { spit(auth, deep); },
         "读取 auth.json 失败: recursion limit exceeded at line 1 column 129"},
        {"a number out of range", [&] { spit(auth, "{\"a\": 1e400}"); },
         "读取 auth.json 失败: number out of range at line 1 column 11"},
        {"not UTF-8", [&] { spit(auth, "\"\xff\""); }, "读取 auth.json 失败: the file is not valid UTF-8"},
        {"a FIFO", [&] { ::mkfifo(auth.c_str(), 0600); }, "读取 auth.json 失败: 不是普通文件"},
        {"a folder", [&] { fs::create_directories(auth); },
         "读取 auth.json 失败: " + auth.string() + ": Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(codex);
        spit(config, "model = \"o3\"\na = 1\n");
        ::chmod(config.c_str(), 0644);
        c.make();
        const fs::file_type auth_type = fs::symlink_status(auth).type();
        const std::string old_auth = auth_type == fs::file_type::regular ? slurp(auth) : "";
        EXPECT_EQ(save_within_deadline(relay()), c.error);
        EXPECT_EQ(slurp(config), "model = \"o3\"\na = 1\n");
        EXPECT_EQ(mode_of(config), 0644u);
        EXPECT_EQ(fs::symlink_status(auth).type(), auth_type);
        if (auth_type == fs::file_type::regular) {
            EXPECT_TRUE(slurp(auth) == old_auth);
        }
        EXPECT_FALSE(fs::exists(codex / "config.toml.bak"));
        EXPECT_FALSE(fs::exists(codex / "auth.json.bak"));
        EXPECT_EQ(temporaries_in(codex), std::vector<std::string>{});
    }
}

// Writing auth.json fails after config.toml was replaced: config.toml gets its
// old bytes and mode back (or goes again, when there was none), so Codex never
// names a provider whose key was not written. The backups stay. Under a file
// size limit the write fails with its error rather than the signal ending the
// program, also in the real runner, where nothing ignores that signal for it.
TEST_F(WriteProviderConfig, FailedAuthJsonWritePutsConfigTomlBack) {
    CodexProviderConfig openai_with_long_key = relay();
    openai_with_long_key.base_url = std::string(kOpenAiApiBaseUrl);
    openai_with_long_key.api_key = "sk-" + std::string(64 * 1024, 'k');
    enum class How { InProcess, Runner };
    const struct {
        const char* what;
        std::optional<std::string> old_config;
        std::function<void()> make;
        CodexProviderConfig provider;
        rlim_t file_size_limit;
        How how;
        std::string error;
    } cases[] = {
        {"auth.json links into a missing folder", "model = \"o3\"\na = 1\n",
         [&] { fs::create_symlink(env.root() / "gone" / "auth.json", auth); }, relay(), RLIM_INFINITY, How::InProcess,
         "写入 auth.json 失败: " + (env.root() / "gone").string() + ": No such file or directory (os error 2)"},
        {"no config.toml before, auth.json links into a missing folder", std::nullopt,
         [&] { fs::create_symlink(env.root() / "gone" / "auth.json", auth); }, relay(), RLIM_INFINITY, How::InProcess,
         "写入 auth.json 失败: " + (env.root() / "gone").string() + ": No such file or directory (os error 2)"},
        // config.toml of the built-in provider holds no key: it fits, auth.json does not.
        {"the file size limit is reached in auth.json", "model = \"o3\"\na = 1\n", [] {}, openai_with_long_key,
         16 * 1024, How::InProcess, "写入 auth.json 失败: File too large (os error 27)"},
        {"the same in the runner under prlimit", "model = \"o3\"\na = 1\n", [] {}, openai_with_long_key, 16 * 1024,
         How::Runner, "写入 auth.json 失败: File too large (os error 27)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(codex);
        fs::create_directories(codex);
        if (c.old_config) {
            spit(config, *c.old_config);
            ::chmod(config.c_str(), 0640);
        }
        c.make();
        if (c.how == How::InProcess) {
            EXPECT_EQ(save_within_deadline(c.provider, c.file_size_limit), c.error);
        } else {
            const auto run = provider_test::run_process(
                {"prlimit", "--fsize=" + std::to_string(c.file_size_limit), AMBREL_INVOKE, "write_provider_config",
                 provider_test::provider_args(c.provider.name, c.provider.base_url, c.provider.api_key)});
            EXPECT_EQ(run.out, "error: " + c.error + "\n") << run.err;
        }
        if (c.old_config) {
            EXPECT_EQ(slurp(config), *c.old_config);
            EXPECT_EQ(mode_of(config), 0640u);
            EXPECT_EQ(slurp(codex / "config.toml.bak"), *c.old_config);
        } else {
            EXPECT_FALSE(fs::exists(config));
        }
        EXPECT_FALSE(fs::exists(env.root() / "gone"));
        EXPECT_EQ(temporaries_in(codex), std::vector<std::string>{});
    }
}

TEST_F(WriteProviderConfig, FailuresNameTheStepAndLeaveFilesAlone) {
    // The Codex home cannot be created.
    env.set("HOME", "/proc/ambrel-no-such-place");
    auto result = write_provider_config(relay());
    EXPECT_EQ(result.error().rfind("创建 Codex 配置目录失败: /proc/ambrel-no-such-place: ", 0), 0u) << result.error();
    EXPECT_NE(result.error().find(" (os error "), std::string::npos);
    env.set("HOME", (env.root() / "home").string());

    // A file stands where the folder should be.
    spit(env.root() / "home" / ".codex", "not a folder");
    EXPECT_EQ(write_provider_config(relay()).error(),
              "创建 Codex 配置目录失败: " + codex.string() + ": Not a directory (os error 20)");
    fs::remove(env.root() / "home" / ".codex");

    // config.toml that cannot be read: nothing is written or backed up.
    fs::create_directories(config);
    EXPECT_EQ(write_provider_config(relay()).error(),
              "读取 config.toml 失败: " + config.string() + ": Is a directory (os error 21)");
    fs::remove(config);
    spit(config, "a = \"\xC3\x28\"\n");
    EXPECT_EQ(write_provider_config(relay()).error(), "读取 config.toml 失败: the file is not valid UTF-8");
    EXPECT_FALSE(fs::exists(codex / "config.toml.bak"));
    EXPECT_FALSE(fs::exists(auth));

    // The backup of auth.json fails (the file size limit is reached in its copy, as
    // on a full disk): config.toml was backed up, nothing written.
    spit(config, "a = 1\n");
    const std::string old_auth = "{\"a\": \"" + std::string(64 * 1024, 'x') + "\"}";
    spit(auth, old_auth);
    EXPECT_EQ(save_within_deadline(relay(), 16 * 1024), "备份 auth.json 失败: File too large (os error 27)");
    EXPECT_EQ(slurp(config), "a = 1\n");
    EXPECT_TRUE(slurp(auth) == old_auth);
    EXPECT_EQ(slurp(codex / "config.toml.bak"), "a = 1\n");
    EXPECT_FALSE(fs::exists(codex / "auth.json.bak"));  // a half-made copy is removed
    EXPECT_EQ(temporaries_in(codex), std::vector<std::string>{});
    fs::remove_all(codex);

    // config.toml is a link into a missing folder: it cannot be written.
    fs::create_directories(codex);
    fs::create_symlink(env.root() / "gone" / "config.toml", config);
    EXPECT_EQ(write_provider_config(relay()).error(),
              "写入 config.toml 失败: " + (env.root() / "gone").string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(auth));
}

// config.toml and auth.json are read only as regular files of at most 4 MiB: a
// FIFO is never waited on, a device never read without end. A refused file of
// either name stops the save before anything is written or backed up.
TEST_F(WriteProviderConfig, OnlyRegularFilesOfAtMost4MiBAreRead) {
    const std::string too_big(4 * 1024 * 1024 + 1, '#');
    // Mostly a model name that the save drops, so the new file is small.
    const std::string at_the_cap = "a = 1\nmodel = \"" + std::string(4 * 1024 * 1024 - 17, 'm') + "\"\n";
    enum class After { Untouched, Rewritten };
    const struct {
        const char* what;
        std::function<void()> make;
        std::string error;
        After after;
    } cases[] = {
        {"config.toml is a FIFO", [&] { ::mkfifo(config.c_str(), 0600); }, "读取 config.toml 失败: 不是普通文件",
         After::Untouched},
        {"config.toml links to /dev/zero", [&] { fs::create_symlink("/dev/zero", config); },
         "读取 config.toml 失败: 不是普通文件", After::Untouched},
        {"config.toml is over the cap", [&] { spit(config, too_big); }, "读取 config.toml 失败: 文件大于 4 MiB",
         After::Untouched},
        {"auth.json is a FIFO", [&] { spit(config, "a = 1\n"); ::mkfifo(auth.c_str(), 0600); },
         "读取 auth.json 失败: 不是普通文件", After::Untouched},
        {"auth.json links to /dev/zero", [&] { spit(config, "a = 1\n"); fs::create_symlink("/dev/zero", auth); },
         "读取 auth.json 失败: 不是普通文件", After::Untouched},
        {"auth.json is over the cap", [&] { spit(config, "a = 1\n"); spit(auth, "{\"a\": \"" + too_big + "\"}"); },
         "读取 auth.json 失败: 文件大于 4 MiB", After::Untouched},
        {"config.toml at the cap is read", [&] { spit(config, at_the_cap); }, "", After::Rewritten},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(codex);
        fs::create_directories(codex);
        c.make();
        const fs::file_type config_type = fs::symlink_status(config).type();
        const std::string old_config = config_type == fs::file_type::regular ? slurp(config) : "";
        const fs::file_type auth_type = fs::symlink_status(auth).type();
        EXPECT_EQ(save_within_deadline(relay()), c.error);
        switch (c.after) {
            case After::Untouched:
                EXPECT_EQ(fs::symlink_status(config).type(), config_type);
                if (config_type == fs::file_type::regular) {
                    EXPECT_TRUE(slurp(config) == old_config);
                }
                EXPECT_EQ(fs::symlink_status(auth).type(), auth_type);
                EXPECT_FALSE(fs::exists(codex / "config.toml.bak"));
                EXPECT_FALSE(fs::exists(codex / "auth.json.bak"));
                break;
            case After::Rewritten:
                EXPECT_EQ(old_config.size(), 4u * 1024 * 1024);
                EXPECT_EQ(slurp(config), kTop + "a = 1\n\n" + kTable);
                break;
        }
        EXPECT_EQ(temporaries_in(codex), std::vector<std::string>{});
    }
}

// Saves killed at random moments: every file and every backup is always a whole
// version of its file, and the next save sweeps what the killed ones left
// (temporary copies holding the key).
TEST_F(WriteProviderConfig, KilledSavesLeaveWholeFilesAndTheNextSaveNoLeftovers) {
    // Files large enough that copying and writing them take a while.
    std::string bulk = "approval_policy = \"never\"\n[bulk]\n";
    for (int i = 0; bulk.size() < 1'000'000; ++i) {
        bulk += "key_" + std::to_string(i) + " = \"" + std::string(60, static_cast<char>('a' + i % 26)) + "\"\n";
    }
    std::string auth_text = "{\"tokens\": {\"refresh\": \"" + std::string(300'000, 'r') + "\"}";
    for (int i = 0; i < 2000; ++i) auth_text += ", \"m" + std::to_string(i) + "\": " + std::to_string(i);
    auth_text += "}";
    spit(config, bulk);
    spit(auth, auth_text);
    std::set<std::string> config_versions = {slurp(config)};
    std::set<std::string> auth_versions = {slurp(auth)};

    // A save in a child process. `kill_after` >= 0: killed with SIGKILL after that
    // many microseconds unless it ended before. `call`: the save runs in the
    // runner under strace, which kills it as it enters its `nth` call of that
    // system call. Gives whether it was cut short.
    auto save_in_child = [&](int round, long kill_after, const std::string& call = "", int nth = 0) {
        CodexProviderConfig p = relay();
        p.api_key = "sk-round-" + std::to_string(round);
        config_versions.insert(build_config_toml(slurp(config), p));
        auth_versions.insert(build_auth_json(auth, p.api_key).value());
        // The old key leaves auth.json before config.toml is replaced.
        auto keyless = nlohmann::json::parse(slurp(auth));
        keyless.erase("OPENAI_API_KEY");
        auth_versions.insert(keyless.dump(2));
        if (!call.empty()) {
            const auto run = provider_test::run_process(
                {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                 "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(nth), AMBREL_INVOKE,
                 "write_provider_config", provider_test::provider_args(p.name, p.base_url, p.api_key, *p.default_model)});
            EXPECT_TRUE(run.exit_code == -1 || run.out == "null\n") << run.out << run.err;
            return run.exit_code == -1;
        }
        const pid_t child = ::fork();
        if (child == 0) ::_exit(write_provider_config(p).ok() ? 0 : 3);
        if (kill_after >= 0) {
            ::usleep(static_cast<useconds_t>(kill_after));
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0);
        return WIFSIGNALED(status);
    };
    // Each file is a whole version: the one before the save or the one it writes;
    // each backup a whole earlier version.
    auto expect_whole_files = [&](int round) {
        EXPECT_TRUE(config_versions.count(slurp(config))) << "config.toml is cut, round " << round;
        EXPECT_TRUE(auth_versions.count(slurp(auth))) << "auth.json is cut, round " << round;
        for (const auto& entry : fs::directory_iterator(codex)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("config.toml.bak")) {
                EXPECT_TRUE(config_versions.count(slurp(entry.path()))) << name << " is cut, round " << round;
            } else if (name.starts_with("auth.json.bak")) {
                EXPECT_TRUE(auth_versions.count(slurp(entry.path()))) << name << " is cut, round " << round;
            }
        }
    };

    // First a save that dies half-way through copying config.toml to its backup
    // (its 8th write of 64 KiB, of 16), then one that dies with the new
    // config.toml written and not yet renamed, leaving its temporary file.
    EXPECT_TRUE(save_in_child(0, -1, "write", 8));
    expect_whole_files(0);
    EXPECT_TRUE(save_in_child(1, -1, "rename", 1));
    expect_whole_files(1);
    EXPECT_EQ(slurp(config), bulk);
    EXPECT_EQ(temporaries_in(codex).size(), 1u);

    // Then kills spread over the span of an undisturbed save.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(save_in_child(2, -1));
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<long> moment(0, span.count());
    int cut_short = 0, left_temporaries = 0;
    for (int round = 3; round < 33; ++round) {
        if (save_in_child(round, moment(rng))) ++cut_short;
        if (!temporaries_in(codex).empty()) ++left_temporaries;
        expect_whole_files(round);
        if (HasFailure()) break;
    }
    std::cout << cut_short << " of 30 saves were killed part-way, " << left_temporaries
              << " of them left temporary files\n";

    EXPECT_FALSE(save_in_child(99, -1));
    EXPECT_EQ(temporaries_in(codex), std::vector<std::string>{});
}

// Saves killed right before each of their renames, between relays and OpenAI's
// own API in every direction, with and without a ChatGPT login: Codex never
// finds a key that would go to a server it was not saved for. Under the built-in
// "openai" provider auth.json holds OpenAI's key or none (a ChatGPT login's
// tokens are OpenAI's own); a relay's table carries the key saved with its URL.
// The backups hold the files as they were before the save, and the next save
// leaves no temporary file behind.
TEST_F(WriteProviderConfig, KilledAtEachRenameCodexSendsNoKeyElsewhere) {
    const std::string openai(kOpenAiApiBaseUrl);
    const std::string relay_one = "https://relay-one.example/v1";
    const std::string relay_two = "https://relay-two.example/v1";
    const std::map<std::string, std::string> key_of = {
        {openai, "sk-openai-key"}, {relay_one, "sk-relay-one"}, {relay_two, "sk-relay-two"}};
    const auto provider_at = [&](const std::string& url) {
        CodexProviderConfig p = relay();
        p.name = url == openai ? "OpenAI 官方" : "relay";
        p.base_url = url;
        p.api_key = key_of.at(url);
        return p;
    };
    const std::string chatgpt_login =
        R"({"auth_mode": "chatgpt", "OPENAI_API_KEY": null, "tokens": {"id_token": "h.p.s", "access_token": "at", )"
        R"("refresh_token": "rt", "account_id": "a"}})";
    const struct {
        const char* what;
        std::optional<std::string> login;  // auth.json before the first save
        std::vector<std::string> before;   // saved in turn before the killed save
        std::string to;
    } cases[] = {
        {"a relay, then OpenAI", std::nullopt, {relay_one}, openai},
        {"OpenAI, then a relay", std::nullopt, {openai}, relay_two},
        {"a relay, then another", std::nullopt, {relay_one}, relay_two},
        {"a ChatGPT login, then OpenAI", chatgpt_login, {}, openai},
        {"a ChatGPT login, a relay, then OpenAI", chatgpt_login, {relay_one}, openai},
        {"a ChatGPT login, OpenAI, then a relay", chatgpt_login, {openai}, relay_two},
    };
    const auto expect_keys_only_where_saved = [&] {
        // Without config.toml Codex uses its built-in "openai" provider.
        std::string error;
        const auto doc = fs::exists(config) ? read_toml(config, &error) : nlohmann::json::object();
        ASSERT_TRUE(doc.has_value()) << error;
        const std::string provider = doc->value("model_provider", "openai");
        if (provider == "custom") {
            const auto& table = (*doc)["model_providers"]["custom"];
            EXPECT_EQ(table.value("experimental_bearer_token", ""), key_of.at(table.value("base_url", "")));
            return;
        }
        ASSERT_EQ(provider, "openai");
        const auto auth_doc = nlohmann::json::parse(slurp(auth), nullptr, false);
        ASSERT_TRUE(auth_doc.is_object()) << slurp(auth);
        const auto key = auth_doc.find("OPENAI_API_KEY");
        if (key != auth_doc.end() && !key->is_null()) {
            EXPECT_EQ(*key, key_of.at(openai)) << "auth.json: " << slurp(auth);
        }
    };
    for (const auto& c : cases) {
        int renames = 0;
        for (int n = 1; n <= 8; ++n) {
            SCOPED_TRACE(std::string(c.what) + ", killed at rename " + std::to_string(n));
            fs::remove_all(codex);
            fs::create_directories(codex);
            if (c.login) spit(auth, *c.login);
            for (const std::string& url : c.before) ASSERT_TRUE(write_provider_config(provider_at(url)).ok());
            fs::remove(codex / "config.toml.bak");
            fs::remove(codex / "auth.json.bak");
            const std::optional<std::string> old_config =
                fs::exists(config) ? std::optional(slurp(config)) : std::nullopt;
            const std::optional<std::string> old_auth = fs::exists(auth) ? std::optional(slurp(auth)) : std::nullopt;

            const CodexProviderConfig to = provider_at(c.to);
            const auto run = provider_test::run_killed_at_rename(
                n, {AMBREL_INVOKE, "write_provider_config", provider_test::provider_args(to.name, to.base_url, to.api_key)});
            const bool completed = run.exit_code == 0;
            if (completed) {
                EXPECT_EQ(run.out, "null\n") << run.err;
            }
            expect_keys_only_where_saved();
            if (old_config && fs::exists(codex / "config.toml.bak")) {
                EXPECT_EQ(slurp(codex / "config.toml.bak"), *old_config);
            }
            if (old_auth && fs::exists(codex / "auth.json.bak")) {
                EXPECT_EQ(slurp(codex / "auth.json.bak"), *old_auth);
            }
            if (completed) {
                renames = n - 1;
                EXPECT_EQ(temporaries_in(codex), std::vector<std::string>{});
                break;
            }
            // The next save finds whatever the killed one left and completes it.
            ASSERT_TRUE(write_provider_config(to).ok());
            expect_keys_only_where_saved();
            EXPECT_EQ(temporaries_in(codex), std::vector<std::string>{});
        }
        EXPECT_GE(renames, 2) << c.what << ": the save did not complete, or the kills did not reach it";
    }
}

// Saves from several programs at once (two windows, a window and the runner)
// take turns, also when each program finds another data folder for its own
// files (XDG_DATA_HOME set in one only, HOME unset in one that names the Codex
// home through CODEX_HOME): every save succeeds and leaves config.toml and
// auth.json of one and the same save, and no temporary file. First a relay's
// save is held between its renames of config.toml and auth.json (strace delays
// the second) while OpenAI's preset is saved from another data folder; then
// rounds of runners save both at the same time.
TEST_F(WriteProviderConfig, SavesAtOnceTakeTurns) {
    const std::string openai_args =
        provider_test::provider_args("OpenAI 官方", std::string(kOpenAiApiBaseUrl), "sk-openai-at-once");
    const std::string relay_args = provider_test::provider_args("relay", "https://relay.example/v1", "sk-relay-at-once");
    const char* path = std::getenv("PATH");
    const std::string path_var = "PATH=" + std::string(path ? path : "/usr/bin:/bin");
    const std::string home_var = "HOME=" + (env.root() / "home").string();
    const std::string codex_var = "CODEX_HOME=" + codex.string();
    // Four data folders, one Codex home.
    const std::vector<std::vector<std::string>> envs = {
        {path_var, home_var, "XDG_DATA_HOME=" + (env.root() / "data").string()},
        {path_var, home_var},
        {path_var, "XDG_CONFIG_HOME=" + (env.root() / "config").string(), codex_var},
        {path_var, home_var, "XDG_DATA_HOME=" + (env.root() / "other data").string(), codex_var},
    };
    const auto save = [&](const std::string& args, std::size_t env_index, std::vector<std::string> before = {}) {
        before.insert(before.end(), {AMBREL_INVOKE, "write_provider_config", args});
        return provider_test::run_process(before, envs[env_index]);
    };
    // Gives whether config.toml names OpenAI.
    const auto expect_one_save = [&] {
        const std::string text = slurp(config);
        const bool openai = text.find("model_provider = \"openai\"\n") != std::string::npos;
        const auto auth_doc = nlohmann::json::parse(slurp(auth));
        EXPECT_EQ(auth_doc.value("OPENAI_API_KEY", ""), openai ? "sk-openai-at-once" : "sk-relay-at-once") << text;
        if (!openai) {
            EXPECT_NE(text.find("experimental_bearer_token = \"sk-relay-at-once\"\n"), std::string::npos);
        }
        EXPECT_EQ(temporaries_in(codex), std::vector<std::string>{});
        return openai;
    };

    const auto config_inode = [&] {
        const auto st = path_status(config);
        return st ? st->st_ino : 0;
    };
    for (const auto& [held, other] : {std::pair<std::size_t, std::size_t>{0, 1}, {3, 2}}) {
        SCOPED_TRACE("a save held with data folder " + std::to_string(held) + ", another with " + std::to_string(other));
        // After the relay's own save, its next save renames config.toml and then
        // auth.json: the second rename waits 3 s.
        ASSERT_EQ(save(relay_args, held).out, "null\n");
        const ino_t before = config_inode();
        auto held_save = std::async(std::launch::async, [&, held = held] {
            return save(relay_args, held,
                        {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-e",
                         "inject=rename:delay_enter=3000000:when=2"});
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (config_inode() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto r = save(openai_args, other);
        EXPECT_EQ(r.out, "null\n") << r.err;
        const auto held_run = held_save.get();
        EXPECT_EQ(held_run.out, "null\n") << held_run.err;
        EXPECT_TRUE(expect_one_save());
    }

    int named_openai = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::future<provider_test::ProcessResult>> runs;
        for (int k = 0; k < 4; ++k) {
            runs.push_back(std::async(std::launch::async, [&, k] {
                return save(k % 2 == 0 ? openai_args : relay_args, static_cast<std::size_t>(k + round) % envs.size());
            }));
        }
        for (auto& run : runs) {
            const auto r = run.get();
            EXPECT_EQ(r.out, "null\n") << r.err;
        }
        named_openai += expect_one_save();
        if (HasFailure()) break;
    }
    std::cout << "the last save named OpenAI in " << named_openai << " of 40 rounds\n";
}

// While another save holds the lock, a save waits for it, and when the wait
// runs out fails with a clear text and writes nothing: no folder, no file, no
// backup. Two locks guard a save: the one in the program's data folder and the
// one in the Codex home, which a save from a program that finds another data
// folder holds as well. A lock file that the user cannot write to still serves.
TEST_F(WriteProviderConfig, ASaveThatCannotGetTheLockWritesNothing) {
    const fs::path data_lock = env.root() / "data" / "tessaly" / ".save.lock";
    for (const fs::path& lock_path : {data_lock, codex / ".save.lock"}) {
        SCOPED_TRACE(lock_path.string());
        fs::remove_all(codex);
        spit(config, "model = \"o3\"\n");
        fs::create_directories(lock_path.parent_path());
        int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        const auto result = write_provider_config(relay(), std::chrono::milliseconds(300));
        EXPECT_EQ(result.ok() ? "" : result.error(), "另一个 Provider 配置保存正在进行，请等它结束后再试。");
        EXPECT_EQ(slurp(config), "model = \"o3\"\n");
        EXPECT_FALSE(fs::exists(auth));
        EXPECT_FALSE(fs::exists(codex / "config.toml.bak"));

        // Released while a save waits: that save goes through in its turn, and
        // leaves the lock file in place.
        auto waiting = std::async(std::launch::async, [] { return write_provider_config(relay()); });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_FALSE(fs::exists(auth)) << "the save did not wait";
        ::close(held);
        const auto saved = waiting.get();
        EXPECT_TRUE(saved.ok()) << saved.error();
        EXPECT_EQ(slurp(auth), "{\n  \"OPENAI_API_KEY\": \"sk-test\"\n}");
        EXPECT_TRUE(fs::exists(lock_path));
    }

    // A lock file that the saving user may not write to (another user's 0644
    // file) is locked through a read-only descriptor.
    if (!another_user::available()) GTEST_SKIP() << "cannot run the runner as another user here";
    const fs::path theirs = env.root() / "codex of nobody";
    fs::create_directories(theirs);
    for (const fs::path& p : {env.root(), data_lock.parent_path().parent_path(), data_lock.parent_path(), theirs}) {
        fs::permissions(p, fs::perms::all);
    }
    ::chmod(data_lock.c_str(), 0644);
    std::vector<std::string> argv = another_user::setpriv_argv();
    argv.insert(argv.end(), {"env", "CODEX_HOME=" + theirs.string(), another_user::reachable_copy(AMBREL_INVOKE),
                             "write_provider_config",
                             provider_test::provider_args("relay", "https://relay.example/v1", "sk-of-nobody")});
    const auto r = provider_test::run_process(argv);
    EXPECT_EQ(r.out, "null\n") << r.err;
    EXPECT_EQ(slurp(theirs / "auth.json"), "{\n  \"OPENAI_API_KEY\": \"sk-of-nobody\"\n}");
}

// Anything but a regular file at either lock's name (a link, a folder, a FIFO,
// a socket) fails the save at once with the path and what stands there; nothing
// is written, and the entry is left as it was. So does a file that the saving
// user cannot open at all (root's file of mode 0600, the save run as another
// user), with the path and the system's reason: once only the reason.
TEST_F(WriteProviderConfig, AnythingButAFileAtALocksNameIsNamed) {
    const fs::path locks[] = {env.root() / "data" / "tessaly" / ".save.lock", codex / ".save.lock"};
    const fs::path elsewhere = env.root() / "elsewhere";
    enum class Entry { dangling_link, link_to_a_file, folder, fifo, socket, someone_elses_file };
    const struct {
        const char* what;
        Entry entry;
        std::string stands;
    } cases[] = {
        {"a dangling link", Entry::dangling_link, " 是符号链接"},
        {"a link to a regular file", Entry::link_to_a_file, " 是符号链接"},
        {"a folder", Entry::folder, " 是文件夹"},
        {"a FIFO", Entry::fifo, " 不是普通文件"},
        {"a socket", Entry::socket, " 不是普通文件"},
        {"root's file of mode 0600, as another user", Entry::someone_elses_file, ": Permission denied (os error 13)"},
    };
    for (const fs::path& lock : locks) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + lock.string());
            fs::remove_all(codex);
            fs::remove_all(locks[0].parent_path());
            fs::remove_all(elsewhere);
            fs::create_directories(elsewhere);
            spit(config, "model = \"o3\"\n");
            fs::create_directories(lock.parent_path());
            int listening = -1;
            switch (c.entry) {
                case Entry::dangling_link: fs::create_symlink(elsewhere / "missing", lock); break;
                case Entry::link_to_a_file:
                    spit(elsewhere / "lock", "");
                    fs::create_symlink(elsewhere / "lock", lock);
                    break;
                case Entry::folder: fs::create_directory(lock); break;
                case Entry::fifo: ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); break;
                case Entry::socket: {
                    listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    const std::string name = lock.string();
                    ASSERT_LT(name.size(), sizeof address.sun_path);
                    std::copy(name.begin(), name.end(), address.sun_path);
                    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                    break;
                }
                case Entry::someone_elses_file:
                    if (!another_user::available()) {
                        std::cout << "[  SKIPPED ] " << c.what << ": cannot run the runner as another user here\n";
                        continue;
                    }
                    // Everything else is that user's; the lock file stays root's.
                    ASSERT_EQ(provider_test::run_process({"chown", "-R", "65534:65534", env.root().string()}).exit_code, 0);
                    spit(lock, "");
                    ::chmod(lock.c_str(), 0600);
                    break;
            }
            const auto before = path_status(lock, Links::NoFollow);
            ASSERT_TRUE(before);
            const std::string saved =
                c.entry == Entry::someone_elses_file ? save_as_another_user(relay()) : save_within_deadline(relay());
            EXPECT_EQ(saved, "锁定 Provider 配置失败: " + lock.string() + c.stands);
            if (listening >= 0) ::close(listening);
            EXPECT_EQ(slurp(config), "model = \"o3\"\n");
            EXPECT_FALSE(fs::exists(auth));
            EXPECT_FALSE(fs::exists(codex / "config.toml.bak"));
            EXPECT_EQ(entries_below(elsewhere), c.entry == Entry::link_to_a_file ? std::vector<std::string>{"lock"}
                                                                                  : std::vector<std::string>{});
            const auto after = path_status(lock, Links::NoFollow);
            ASSERT_TRUE(after);
            EXPECT_EQ(after->st_mode, before->st_mode);
            EXPECT_EQ(after->st_ino, before->st_ino);
        }
    }
}

// A save never writes a file that the next save could not read back (config.toml
// and auth.json are read up to 4 MiB): one that would pass that limit is refused
// before anything is written, and the next save goes on as usual.
TEST_F(WriteProviderConfig, AFileTheNextSaveCouldNotReadIsNeverWritten) {
    const std::string huge(5 * 1024 * 1024, 'x');
    CodexProviderConfig huge_model = relay();
    huge_model.default_model = huge;
    CodexProviderConfig huge_key = relay();
    huge_key.api_key = "sk-" + huge;
    CodexProviderConfig openai_huge_key = huge_key;
    openai_huge_key.base_url = std::string(kOpenAiApiBaseUrl);
    // Each control character is written as six: a model of 1 MiB of them is 6 MiB.
    CodexProviderConfig escaped_model = relay();
    escaped_model.default_model = std::string(1024 * 1024, '\x01');
    // Only with what the old file keeps does the new one pass the limit.
    CodexProviderConfig three_mib_model = relay();
    three_mib_model.default_model = std::string(3 * 1024 * 1024, 'm');
    const std::string two_mib_kept = "a = \"" + std::string(2 * 1024 * 1024, 'k') + "\"\n";
    const std::string too_large_config = "新的 config.toml 大于 4 MiB，之后的保存无法读取它";
    const std::string too_large_auth = "新的 auth.json 大于 4 MiB，之后的保存无法读取它";
    const std::string old_auth = "{\"OPENAI_API_KEY\": \"sk-old\"}";
    // The key-less auth.json of the save's first step keeps "auth_mode" as it
    // stands, written one element a line: 700,000 of them (1.4 MB here) make 4.9 MB.
    std::string large_auth_mode = "{\"OPENAI_API_KEY\": \"sk-old\", \"auth_mode\": [0";
    for (int k = 1; k < 700'000; ++k) large_auth_mode += ",0";
    large_auth_mode += "]}";
    const struct {
        const char* what;
        CodexProviderConfig provider;
        std::string old_config;
        std::string error;
        std::string old_auth = {};  // empty: old_auth
    } cases[] = {
        {"a model name of 5 MiB", huge_model, "b = 1\n", too_large_config},
        {"a relay's key of 5 MiB", huge_key, "b = 1\n", too_large_config},
        {"OpenAI's key of 5 MiB, which only auth.json holds", openai_huge_key, "b = 1\n", too_large_auth},
        {"a model name that escaping makes 6 MiB", escaped_model, "b = 1\n", too_large_config},
        {"a model name of 3 MiB beside 2 MiB that config.toml keeps", three_mib_model, two_mib_kept, too_large_config},
        {"a model name of 3 MiB alone", three_mib_model, "b = 1\n", ""},
        {"an auth_mode that makes the key-less step's auth.json 4.9 MB", relay(), "b = 1\n", too_large_auth,
         large_auth_mode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string& old_auth_text = c.old_auth.empty() ? old_auth : c.old_auth;
        fs::remove_all(codex);
        spit(config, c.old_config);
        spit(auth, old_auth_text);
        EXPECT_EQ(save_within_deadline(c.provider), c.error);
        if (!c.error.empty()) {
            EXPECT_TRUE(slurp(config) == c.old_config);
            EXPECT_TRUE(slurp(auth) == old_auth_text);
            EXPECT_FALSE(fs::exists(codex / "config.toml.bak"));
            EXPECT_FALSE(fs::exists(codex / "auth.json.bak"));
        }
        EXPECT_EQ(temporaries_in(codex), std::vector<std::string>{});
        // The next save reads both files; one whose old auth.json alone makes a
        // text too large is refused the same way.
        if (!c.old_auth.empty()) {
            EXPECT_EQ(save_within_deadline(relay()), c.error);
            continue;
        }
        EXPECT_EQ(save_within_deadline(relay()), "");
        EXPECT_EQ(slurp(auth), "{\n  \"OPENAI_API_KEY\": \"sk-test\"\n}");
    }
}

TEST_F(WriteProviderConfig, LinkedConfigIsRewrittenAtItsTarget) {
    const fs::path target = env.root() / "dotfiles" / "codex.toml";
    spit(target, "a = 1\n");
    fs::create_directories(codex);
    fs::create_symlink(target, config);
    ASSERT_TRUE(write_provider_config(relay()).ok());
    EXPECT_TRUE(fs::is_symlink(config));
    EXPECT_EQ(slurp(target), kTop + "a = 1\n\n" + kTable);
    EXPECT_EQ(slurp(codex / "config.toml.bak"), "a = 1\n");
}

}  // namespace
}  // namespace ambrel
