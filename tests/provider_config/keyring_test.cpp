// save_provider_record against a real Secret Service (gnome-keyring in a private
// D-Bus session, started by tests/support/with-keyring), and both provider
// commands end to end through the headless runner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "scoped_env.hpp"
#include "provider_config/provider_config.hpp"
#include "provider_config/provider_store.hpp"
#include "support.hpp"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using provider_test::files_containing;
using provider_test::run_process;
using provider_test::slurp;
using provider_test::spit;

// secret-tool takes its arguments in the locale's charset and refuses non-ASCII
// ones under the C locale (a bare system sets none); the names here are UTF-8.
std::vector<std::string> secret_tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "LC_ALL=C.UTF-8", "secret-tool"});
    return args;
}

// The secret stored for a provider name, as the desktop's own tool reads it.
std::string lookup(const std::string& name) {
    return run_process(secret_tool({"lookup", "service", "tessaly", "username", "provider:" + name})).out;
}

int entries_of(const std::string& name) {
    const std::string out =
        run_process(secret_tool({"search", "--all", "service", "tessaly", "username", "provider:" + name})).out;
    int count = 0;
    for (std::size_t at = out.find("\nlabel = "); at != std::string::npos; at = out.find("\nlabel = ", at + 1)) ++count;
    return count;
}

CodexProviderConfig provider(std::string name, std::string key) {
    return CodexProviderConfig{std::move(name), "https://relay.example/v1", std::move(key), "responses", "gpt-5",
                               "ambrel-test"};
}

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through tests/support/with-keyring";
    }
    ScopedHome env;
    fs::path list = env.root() / "data" / "tessaly" / "providers.json";
};

TEST_F(Keyring, KeyGoesToTheEntryAndIntoNoFile) {
    const std::string key = "sk-\"q\\b\nline 名 \x7f end";
    ASSERT_TRUE(save_provider_record(provider("relay-a", key)).ok());
    EXPECT_EQ(lookup("relay-a"), key);
    EXPECT_TRUE(fs::exists(list));
    EXPECT_TRUE(files_containing(env.root(), "sk-").empty());
}

TEST_F(Keyring, SavingAgainReplacesTheSecret) {
    ASSERT_TRUE(save_provider_record(provider("relay-b", "first-key")).ok());
    ASSERT_TRUE(save_provider_record(provider("relay-b", "second-key")).ok());
    EXPECT_EQ(lookup("relay-b"), "second-key");
    EXPECT_EQ(entries_of("relay-b"), 1);
}

TEST_F(Keyring, NameIsTheEntryUserUnchanged) {
    const std::string name = " a\"b\nc 名 ";
    ASSERT_TRUE(save_provider_record(provider(name, "key-of-odd-name")).ok());
    EXPECT_EQ(lookup(name), "key-of-odd-name");
    EXPECT_EQ(lookup("a\"b\nc 名"), "");  // nothing trimmed
    EXPECT_NE(slurp(list).find(R"("name": " a\"b\nc 名 ")"), std::string::npos);

    const auto nul = save_provider_record(provider(std::string("a\0b", 3), "k"));
    EXPECT_EQ(nul.error(), "打开系统凭据失败: the entry name holds a NUL character");
    EXPECT_EQ(entries_of("a"), 0);
}

TEST_F(Keyring, KeyIsHandedOverEvenWhenTheListCannotBeRead) {
    spit(list, "{}");
    EXPECT_EQ(save_provider_record(provider("relay-c", "key-c")).error(),
              "解析 Provider 元数据失败: invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_EQ(lookup("relay-c"), "key-c");
    EXPECT_EQ(slurp(list), "{}");
}

// A provider whose key or model name would make a Codex file too large for the
// next save to read is refused before its key reaches the keyring: no entry, no
// record.
TEST_F(Keyring, AProviderTooLargeForCodexFilesIsStoredNowhere) {
    const std::string huge(5 * 1024 * 1024, 'x');
    CodexProviderConfig huge_model = provider("relay-huge", "sk-huge");
    huge_model.default_model = huge;
    CodexProviderConfig openai_huge_key = provider("relay-huge", "sk-" + huge);
    openai_huge_key.base_url = "https://api.openai.com/v1";
    const struct {
        const char* what;
        CodexProviderConfig sent;
        std::string error;
    } cases[] = {
        {"a model name of 5 MiB", huge_model, "新的 config.toml 大于 4 MiB，之后的保存无法读取它"},
        {"OpenAI's key of 5 MiB", openai_huge_key, "新的 auth.json 大于 4 MiB，之后的保存无法读取它"},
    };
    for (const auto& c : cases) {
        const auto saved = save_provider_record(c.sent);
        EXPECT_EQ(saved.ok() ? "" : saved.error(), c.error) << c.what;
        EXPECT_EQ(entries_of("relay-huge"), 0) << c.what;
        EXPECT_FALSE(fs::exists(list)) << c.what;
    }
}

// Records saved from many programs at once (each reads the list, adds its record
// and writes it back) take turns: every record and every key is kept.
TEST_F(Keyring, RecordsSavedAtOnceAreAllKept) {
    const std::vector<std::string> child_env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + (env.root() / "home").string(),
        "XDG_DATA_HOME=" + (env.root() / "data").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")),
    };
    std::vector<std::string> names;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::future<provider_test::ProcessResult>> runs;
        for (int k = 0; k < 12; ++k) {
            names.push_back("at-once-" + std::to_string(round) + "-" + std::to_string(k));
            runs.push_back(std::async(std::launch::async, [&, name = names.back()] {
                return run_process({AMBREL_INVOKE, "save_provider_record",
                                    provider_test::provider_args(name, "https://relay.example/v1", "key-" + name)},
                                   child_env);
            }));
        }
        for (auto& run : runs) {
            const auto r = run.get();
            EXPECT_EQ(r.out, "null\n") << r.err;
        }
        auto listed = provider_metadata_list_from_json(slurp(list));
        ASSERT_TRUE(listed.ok()) << listed.error();
        std::vector<std::string> kept;
        for (const auto& record : listed.value()) kept.push_back(record.name);
        std::sort(kept.begin(), kept.end());
        std::vector<std::string> expected = names;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(kept, expected) << "round " << round;
    }
    for (const auto& name : names) EXPECT_EQ(lookup(name), "key-" + name);
}

// While another save holds the lock, a save that cannot get it in time fails
// with a clear text and hands nothing over: no key, no list.
TEST_F(Keyring, ASaveThatCannotGetTheLockHandsNothingOver) {
    const fs::path lock_path = list.parent_path() / ".save.lock";
    fs::create_directories(list.parent_path());
    const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto saved = save_provider_record(provider("relay-waiting", "sk-waiting"), std::chrono::milliseconds(300));
    EXPECT_EQ(saved.ok() ? "" : saved.error(), "另一个 Provider 配置保存正在进行，请等它结束后再试。");
    EXPECT_EQ(lookup("relay-waiting"), "");
    EXPECT_FALSE(fs::exists(list));
    ::close(held);
    EXPECT_TRUE(save_provider_record(provider("relay-waiting", "sk-waiting")).ok());
    EXPECT_EQ(lookup("relay-waiting"), "sk-waiting");
}

// A locked collection refuses the secret (its unlock prompt cannot be shown here):
// the save fails with the credential text and writes nothing. Runs as a ctest
// entry of its own, in a keyring session of its own, as nothing unlocks it again.
TEST(LockedKeyring, SaveFailsAtTheSecretAndWritesNothing) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through tests/support/with-keyring";
    ScopedHome env;
    const auto locked = run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                     "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                     "array:objpath:/org/freedesktop/secrets/collection/login"});
    ASSERT_EQ(locked.exit_code, 0) << locked.err;

    const auto saved = save_provider_record(provider("relay-locked", "sk-locked"));
    ASSERT_FALSE(saved.ok());
    const std::string prefix = "保存 API Key 到系统凭据失败: ";
    EXPECT_EQ(saved.error().rfind(prefix, 0), 0u) << saved.error();
    EXPECT_GT(saved.error().size(), prefix.size()) << "the store's own text follows";
    EXPECT_EQ(provider_test::entries_below(env.root() / "data"),
              (std::vector<std::string>{"tessaly", "tessaly/.save.lock"}));
    EXPECT_TRUE(files_containing(env.root(), "sk-locked").empty());
}

// Both commands through the headless runner, in a temporary home. Blanks pasted
// around the Base URL and the key (Unicode white space) are taken off before
// anything is stored, whoever sends them: Codex would put them into its request
// path and its bearer header.
TEST_F(Keyring, SaveThenWriteThroughTheHeadlessRunner) {
    const std::vector<std::string> child_env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + (env.root() / "home").string(),
        "XDG_DATA_HOME=" + (env.root() / "data").string(),
        "XDG_CONFIG_HOME=" + (env.root() / "config").string(),
        "TMPDIR=" + env.root().string(),
        "DBUS_SESSION_BUS_ADDRESS=" + std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")),
    };
    const std::string args =
        R"({"provider":{"name":"中转","base_url":" https://relay.example/v1/\u3000","api_key":"\t sk-e2e-\"x\" \u00a0",)"
        R"("protocol":"chat_completions","default_model":"gpt-5-codex","user_agent":"ambrel/0.3.2"}})";
    auto saved = run_process({AMBREL_INVOKE, "save_provider_record", args}, child_env);
    EXPECT_EQ(saved.out, "null\n") << saved.err;
    EXPECT_EQ(saved.exit_code, 0);
    auto written = run_process({AMBREL_INVOKE, "write_provider_config", args}, child_env);
    EXPECT_EQ(written.out, "null\n") << written.err;

    EXPECT_EQ(lookup("中转"), "sk-e2e-\"x\"");
    EXPECT_EQ(slurp(list),
              "[\n  {\n    \"name\": \"中转\",\n    \"base_url\": \"https://relay.example/v1/\",\n"
              "    \"protocol\": \"chat_completions\",\n    \"default_model\": \"gpt-5-codex\",\n"
              "    \"user_agent\": \"ambrel/0.3.2\"\n  }\n]");
    const fs::path codex = env.root() / "home" / ".codex";
    EXPECT_EQ(slurp(codex / "auth.json"), "{\n  \"OPENAI_API_KEY\": \"sk-e2e-\\\"x\\\"\"\n}");
    // The record keeps the chosen protocol; Codex is spoken to over Responses.
    const std::string config = slurp(codex / "config.toml");
    EXPECT_NE(config.find("wire_api = \"responses\"\n"), std::string::npos) << config;
    EXPECT_NE(config.find("base_url = \"https://relay.example/v1/\"\n"), std::string::npos) << config;
    EXPECT_NE(config.find("experimental_bearer_token = \"sk-e2e-\\\"x\\\"\"\n"), std::string::npos) << config;
    // The key lives only in Codex's own two files.
    auto holders = files_containing(env.root(), "sk-e2e-");
    std::sort(holders.begin(), holders.end());
    EXPECT_EQ(holders, (std::vector<fs::path>{codex / "auth.json", codex / "config.toml"}));

    // A malformed argument is rejected before anything runs.
    auto rejected = run_process({AMBREL_INVOKE, "save_provider_record", R"({"provider":{"name":"x"}})"}, child_env);
    EXPECT_EQ(rejected.out,
              "error: invalid args `provider` for command `save_provider_record`: missing field `base_url`\n");
    EXPECT_EQ(entries_of("x"), 0);
}

}  // namespace
}  // namespace ambrel
