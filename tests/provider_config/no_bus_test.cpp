// Without a reachable Secret Service the save stops at the credential entry and
// writes nothing but its lock file.
#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(NoSecretService, SaveFailsAtTheEntryAndWritesNothing) {
    ScopedHome env;
    fs::create_directories(env.root() / "run");
    const std::vector<std::string> child_env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + (env.root() / "home").string(),
        "XDG_DATA_HOME=" + (env.root() / "data").string(),
        "XDG_CONFIG_HOME=" + (env.root() / "config").string(),
        "XDG_RUNTIME_DIR=" + (env.root() / "run").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (env.root() / "no-bus").string(),
    };
    const auto r = provider_test::run_process(
        {AMBREL_INVOKE, "save_provider_record",
         R"({"provider":["n","https://relay.example/v1","sk-none","responses",null,"ua"]})"},
        child_env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.rfind("error: 打开系统凭据失败: ", 0), 0u) << r.out << r.err;
    // Only the empty lock file that orders saves, taken before the entry.
    EXPECT_EQ(provider_test::entries_below(env.root() / "data"),
              (std::vector<std::string>{"tessaly", "tessaly/.save.lock"}));
    EXPECT_EQ(fs::file_size(env.root() / "data" / "tessaly" / ".save.lock"), 0u);
    EXPECT_FALSE(fs::exists(env.root() / "config"));
}

}  // namespace
