// Without a reachable Secret Service the save stops at the credential entry and
// writes nothing but its lock file: without a session bus at all, and on a real
// session bus (a private dbus-daemon) on which no program provides the Secret
// Service and none is installed to be started for it. The second says what is
// missing, then the system's text.
#include <gtest/gtest.h>

#include <fstream>

#include "scoped_env.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

// A session bus that knows no service files: nothing is started for a name asked for.
constexpr const char* kBareBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

TEST(NoSecretService, SaveFailsAtTheEntryAndWritesNothing) {
    struct Case {
        const char* what;
        bool bus;              // a session bus without the Secret Service, else none at all
        const char* expected;  // the start of the error line
        const char* detail;    // the system's text, which follows
    };
    const Case cases[] = {
        {"no session bus", false, "error: 打开系统凭据失败: ", ""},
        {"a session bus without a Secret Service", true,
         "error: 打开系统凭据失败: 没有找到密钥环服务（Secret Service）：保存 API Key 需要桌面会话中的密钥环，"
         "如 gnome-keyring，请安装后重新登录再试。系统信息：",
         "org.freedesktop.secrets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedHome env;
        fs::create_directories(env.root() / "run");
        const fs::path bus_config = env.root() / "bus.conf";
        std::ofstream(bus_config) << kBareBusConfig;
        std::vector<std::string> child_env = {
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "HOME=" + (env.root() / "home").string(),
            "XDG_DATA_HOME=" + (env.root() / "data").string(),
            "XDG_CONFIG_HOME=" + (env.root() / "config").string(),
            "XDG_RUNTIME_DIR=" + (env.root() / "run").string(),
        };
        std::vector<std::string> argv = {AMBREL_INVOKE, "save_provider_record",
                                         R"({"provider":["n","https://relay.example/v1","sk-none","responses",null,"ua"]})"};
        if (c.bus) {
            argv.insert(argv.begin(), {"dbus-run-session", "--config-file=" + bus_config.string(), "--"});
        } else {
            child_env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (env.root() / "no-bus").string());
        }
        const auto r = provider_test::run_process(argv, child_env);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(r.out.rfind(c.expected, 0), 0u) << r.out << r.err;
        EXPECT_NE(r.out.find(c.detail, std::string_view(c.expected).size()), std::string::npos) << r.out;
        // Only the empty lock file that orders saves, taken before the entry.
        EXPECT_EQ(provider_test::entries_below(env.root() / "data"),
                  (std::vector<std::string>{"tessaly", "tessaly/.save.lock"}));
        EXPECT_EQ(fs::file_size(env.root() / "data" / "tessaly" / ".save.lock"), 0u);
        EXPECT_FALSE(fs::exists(env.root() / "config"));
    }
}

}  // namespace
