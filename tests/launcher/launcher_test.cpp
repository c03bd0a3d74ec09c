// open_codex with real processes: a fake command-line tool and a fake packaged
// app (scripts that record their arguments), and, end to end, a packaged app
// that starts a real Node inspector and headless Chromium for the localisers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>

#include "devtools_peers.hpp"
#include "installer/installer.hpp"
#include "launcher/launcher.hpp"
#include "platform/known_folders.hpp"
#include "scoped_env.hpp"
#include "support.hpp"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// PATH as the test binary found it; the fake programs run with it, whatever
// PATH a test gives to open_codex.
std::string g_original_path;
std::string script_head() { return "#!/bin/sh\nPATH='" + g_original_path + "'\n"; }

// A listener held on 127.0.0.1:port for the test's duration; port 0 picks one.
class HeldPort {
public:
    explicit HeldPort(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) return;
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }  // 0: could not be held

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A script that writes each argument on its own line to `record`.
fs::path write_recorder(const fs::path& path, const fs::path& record) {
    peers::write_text_file(path, script_head() + "printf '%s\\n' \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                                     record.string() + ".tmp' '" + record.string() + "'\n",
                           /*executable=*/true);
    return path;
}

// A stand-in for a terminal program named `name` (GIO looks for gnome-terminal
// first): it records its arguments to `record`, then runs the command that
// follows its "run this" option (none: its arguments are the command) the way
// the terminal would.
fs::path write_terminal(const fs::path& dir, const std::string& name, const std::string& run_option,
                        const fs::path& record) {
    const fs::path path = dir / name;
    peers::write_text_file(path, script_head() + "printf '%s\\n' \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                                     record.string() + ".tmp' '" + record.string() + "'\n" +
                                     (run_option.empty() ? "" : "[ \"$1\" = " + run_option + " ] && shift\n") +
                                     "exec \"$@\"\n",
                           /*executable=*/true);
    return path;
}

std::vector<std::string> wait_for_lines(const fs::path& record) {
    EXPECT_TRUE(peers::wait_until([&] { return fs::exists(record); })) << record;
    std::vector<std::string> lines;
    std::istringstream in(peers::read_text_file(record));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Launch : public ::testing::Test {
protected:
    void SetUp() override {
        home.unset("CODEX_CLI_PATH");
        write_terminal(terminal_dir(), "gnome-terminal", "--", terminal_record());
        home.set("PATH", terminal_dir().string());
        fs::create_directories(home.root() / "tmp");
    }
    // PATH holds this folder (and only the stand-in terminal is in it) unless a test says otherwise.
    fs::path terminal_dir() const { return home.root() / "terminal-bin"; }
    fs::path terminal_record() const { return home.root() / "terminal-argv"; }
    ScopedHome home;
};

TEST(Ports, FirstFreePort) {
    HeldPort held(0);
    ASSERT_NE(held.port(), 0);
    EXPECT_EQ(first_free_port(held.port(), 1), held.port());  // none free: the first all the same
    EXPECT_FALSE(loopback_port_is_free(held.port()));

    // Three consecutive held ports, then the search passes over them.
    std::unique_ptr<HeldPort> block[3];
    std::uint16_t first = 0;
    for (int tries = 0; tries < 50 && !first; ++tries) {
        block[0] = std::make_unique<HeldPort>(0);
        const auto p = block[0]->port();
        if (p == 0 || p > 65000) continue;
        block[1] = std::make_unique<HeldPort>(p + 1);
        block[2] = std::make_unique<HeldPort>(p + 2);
        if (block[1]->port() && block[2]->port()) first = p;
    }
    ASSERT_NE(first, 0);
    EXPECT_EQ(first_free_port(first, 3), first);
    const auto found = first_free_port(first, 20);
    EXPECT_GT(found, first + 2);
    EXPECT_TRUE(loopback_port_is_free(found));

    EXPECT_EQ(codex_launch_arguments(39225, 39325),
              (std::vector<std::string>{"--remote-debugging-port=39225", "--remote-allow-origins=http://127.0.0.1:39225",
                                        "--inspect=127.0.0.1:39325"}));
}

TEST_F(Launch, PlainStart) {
    const auto record = home.root() / "argv";
    home.set("CODEX_CLI_PATH", write_recorder(home.root() / "tools" / "codex-cli", record).string());
    ASSERT_TRUE(open_codex(false));
    const auto cwd = fs::current_path().string();
    EXPECT_EQ(wait_for_lines(terminal_record()),
              (std::vector<std::string>{"--", (home.root() / "tools" / "codex-cli").string(), "--cd=" + cwd}));
    EXPECT_EQ(wait_for_lines(record), (std::vector<std::string>{"--cd=" + cwd}));
    EXPECT_EQ(peers::event_names(), (std::vector<std::string>{"open_codex.request", "open_codex.fallback_spawn"}));
    EXPECT_EQ(peers::events_named("open_codex.request")[0]["payload"].dump(), R"({"enhanced":false})");
    EXPECT_EQ(peers::events_named("open_codex.fallback_spawn")[0]["payload"],
              (json{{"executable", (home.root() / "tools" / "codex-cli").string()}, {"workspace", cwd}}));
}

// After each install the plain start runs the codex of the package just
// installed, whatever earlier packages left in the install folder: versions
// installed in turn, then the first one again, so that no listing order of
// the bin folder (by age, newest or oldest first, or by a hash of the names)
// gives the right one every time.
TEST_F(Launch, PlainStartRunsTheCodexJustInstalled) {
    const fs::path ran = home.root() / "ran";
    const std::string cwd = fs::current_path().string();
    for (const std::string version : {"0.118.0", "0.119.0", "0.120.0", "0.121.0", "0.122.0", "0.118.0"}) {
        SCOPED_TRACE("after installing " + version);
        const fs::path zip = home.root() / "packages" / (version + ".zip");
        installer_test::make_zip(zip, {{"bin/" + version + "/codex",
                                        script_head() + "echo " + version + " > '" + ran.string() + ".tmp'\nmv '" +
                                            ran.string() + ".tmp' '" + ran.string() + "'\n",
                                        false, 0755},
                                       {"resources/app.txt", version}});
        installer_test::RecordingApp app;
        const auto installed = download_and_open_codex(app, zip.string());
        ASSERT_TRUE(installed.ok()) << installed.error();
        fs::remove(ran);
        fs::remove(terminal_record());
        ASSERT_TRUE(open_codex(false));
        const fs::path exe = *platform::local_app_data_dir() / "OpenAI" / "Codex" / "bin" / version / "codex";
        EXPECT_EQ(wait_for_lines(terminal_record()), (std::vector<std::string>{"--", exe.string(), "--cd=" + cwd}));
        EXPECT_EQ(wait_for_lines(ran), std::vector<std::string>{version});
    }
}

TEST_F(Launch, ExecutableChoice) {
    const auto record = home.root() / "argv";
    const auto in_path = write_recorder(home.root() / "bin2" / "codex", record);
    const auto local = *platform::local_app_data_dir();
    const auto installed = write_recorder(local / "OpenAI" / "Codex" / "bin" / "x" / "codex", record);
    fs::create_directories(home.root() / "folder");
    const fs::path in_bin1 = home.root() / "bin1" / "codex";

    // What stands at bin1/codex, the first PATH folder, during a row.
    enum class First { nothing, folder, not_executable, dangling_link, link_to_runnable };
    struct Case {
        const char* name;
        std::optional<std::string> cli_path;
        bool with_installed;
        std::string path;
        std::optional<fs::path> executable;  // none: the expected error instead
        const char* error;
        First first = First::nothing;
        fs::path cwd = {};  // the current folder during the row; empty: the test's own
    };
    const std::string path_list = (home.root() / "bin1").string() + ":" + (home.root() / "bin2").string();
    const Case cases[] = {
        {"CODEX_CLI_PATH names nothing, PATH second folder", (home.root() / "missing").string(), false, path_list,
         in_path, nullptr},
        {"empty CODEX_CLI_PATH", std::string(), false, path_list, in_path, nullptr},
        {"installed before PATH", std::nullopt, true, path_list, installed, nullptr},
        {"CODEX_CLI_PATH before installed", in_path.string(), true, "", in_path, nullptr},
        {"nothing anywhere", std::nullopt, false, (home.root() / "bin1").string(), std::nullopt,
         "没有找到 Codex 可执行文件，请先完成安装。"},
        {"CODEX_CLI_PATH a folder", (home.root() / "folder").string(), false, "", home.root() / "folder",
         "打开 Codex 失败：Permission denied (os error 13)"},
        // PATH gives the first runnable regular file, as a shell's lookup does.
        {"a folder named codex first on PATH", std::nullopt, false, path_list, in_path, nullptr, First::folder},
        {"a file without execute permission first on PATH", std::nullopt, false, path_list, in_path, nullptr,
         First::not_executable},
        {"a dangling link first on PATH", std::nullopt, false, path_list, in_path, nullptr, First::dangling_link},
        {"a link to a runnable file first on PATH: taken", std::nullopt, false, path_list, in_bin1, nullptr,
         First::link_to_runnable},
        {"only a file without execute permission on PATH", std::nullopt, false, (home.root() / "bin1").string(),
         std::nullopt, "没有找到 Codex 可执行文件，请先完成安装。", First::not_executable},
        // An empty PATH entry stands for the current folder, with the same rule.
        {"empty PATH entry: the current folder's codex", std::nullopt, false, ":" + (home.root() / "bin1").string(),
         fs::path("codex"), nullptr, First::nothing, home.root() / "bin2"},
        {"empty PATH entry: a folder named codex in the current folder", std::nullopt, false,
         ":" + (home.root() / "bin2").string(), in_path, nullptr, First::folder, home.root() / "bin1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(diagnostic_log_path());
        fs::remove(record);
        if (c.cli_path) home.set("CODEX_CLI_PATH", *c.cli_path);
        else home.unset("CODEX_CLI_PATH");
        if (!c.with_installed) fs::rename(local / "OpenAI", home.root() / "aside");
        // What the row puts first on PATH stays until the next row: the terminal
        // starts what was found after open_codex has returned.
        fs::remove_all(in_bin1);
        fs::create_directories(home.root() / "bin1");
        switch (c.first) {
            case First::nothing: break;
            case First::folder: fs::create_directories(in_bin1 / "sub"); break;
            case First::not_executable:
                peers::write_text_file(in_bin1, "#!/bin/sh\n", /*executable=*/false);
                fs::permissions(in_bin1, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);
                break;
            case First::dangling_link: fs::create_symlink(home.root() / "missing", in_bin1); break;
            case First::link_to_runnable: fs::create_symlink(in_path, in_bin1); break;
        }
        // The terminal comes last, so it never stands in the executable search.
        home.set("PATH", c.path.empty() ? terminal_dir().string() : c.path + ":" + terminal_dir().string());
        const fs::path before = fs::current_path();
        if (!c.cwd.empty()) fs::current_path(c.cwd);
        const std::string workspace = fs::current_path().string();
        auto result = open_codex(false);
        fs::current_path(before);
        if (!c.with_installed) fs::rename(home.root() / "aside", local / "OpenAI");

        const auto spawned = peers::events_named("open_codex.fallback_spawn");
        if (c.executable) {
            ASSERT_EQ(spawned.size(), 1u);
            EXPECT_EQ(spawned[0]["payload"]["executable"], c.executable->string());
        } else {
            EXPECT_TRUE(spawned.empty());  // no event when nothing was found
        }
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        } else {
            if (!result) {
                ADD_FAILURE() << result.error();
                continue;
            }
            EXPECT_EQ(wait_for_lines(record), std::vector<std::string>{"--cd=" + workspace});
        }
    }
}

TEST_F(Launch, EnhancedWithoutPackagedAppFallsBack) {
    LaunchOptions options;
    HeldPort held(0);
    ASSERT_NE(held.port(), 0);
    options.first_debugging_port = held.port();
    options.port_range = 1;  // the only port is busy: taken all the same

    auto result = open_codex(std::nullopt, options);  // absent flag: enhanced
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "没有找到 Codex 可执行文件，请先完成安装。");  // the activation text stays in the log
    EXPECT_EQ(peers::event_names(), (std::vector<std::string>{"open_codex.request", "open_codex.enhanced_activate_start",
                                                              "open_codex.enhanced_failed_fallback"}));
    const auto start = peers::events_named("open_codex.enhanced_activate_start")[0]["payload"];
    const std::string r = std::to_string(held.port());
    const auto inspector = start["inspectorPort"].get<int>();
    EXPECT_GE(inspector, held.port() + 100);
    EXPECT_EQ(start.dump(), R"({"arguments":["--remote-debugging-port=)" + r +
                                R"(","--remote-allow-origins=http://127.0.0.1:)" + r + R"(","--inspect=127.0.0.1:)" +
                                std::to_string(inspector) + R"("],"inspectorPort":)" + std::to_string(inspector) +
                                R"(,"remoteDebuggingPort":)" + r + "}");
    const auto message = peers::events_named("open_codex.enhanced_failed_fallback")[0]["payload"]["message"];
    EXPECT_EQ(message.get<std::string>().rfind("增强方式打开 Codex 失败: ", 0), 0u) << message;

    // With a command-line tool the plain start follows and succeeds.
    fs::remove(diagnostic_log_path());
    const auto record = home.root() / "argv";
    home.set("CODEX_CLI_PATH", write_recorder(home.root() / "tools" / "codex", record).string());
    ASSERT_TRUE(open_codex(true, options));
    EXPECT_EQ(wait_for_lines(record), std::vector<std::string>{"--cd=" + fs::current_path().string()});
    EXPECT_EQ(peers::event_names(),
              (std::vector<std::string>{"open_codex.request", "open_codex.enhanced_activate_start",
                                        "open_codex.enhanced_failed_fallback", "open_codex.fallback_spawn"}));
}

TEST_F(Launch, EnhancedEndToEnd) {
    // The packaged app: records its arguments, starts its "main process" (Node,
    // given the inspector argument) and its "window" (Chromium with the two
    // remote-debugging arguments).
    const auto app_dir = home.root() / "app";
    peers::write_fake_electron(app_dir);
    // The main process opens its inspector itself once its main module runs, so
    // the localiser never meets it before its module loader exists.
    peers::write_text_file(app_dir / "main.js", R"JS(
const [host, port] = process.argv[2].slice("--inspect=".length).split(":");
require("inspector").open(Number(port), host);
setInterval(() => {}, 1000);
)JS");
    peers::write_text_file(app_dir / "page.html", peers::kEnglishPage);
    std::string chromium = "exec chromium";
    for (const auto& flag : peers::chromium_flags(app_dir / "profile")) chromium += " '" + flag + "'";
    const std::string dir = app_dir.string();
    peers::write_text_file(*packaged_codex_app_path(),
                           script_head() +
                           "printf '%s\\n' \"$@\" > '" + dir + "/app-args'\n"
                           "node '" + dir + "/main.js' \"$3\" > '" + dir + "/node.log' 2>&1 &\n" +
                               chromium + " \"$1\" \"$2\" 'file://" + dir + "/page.html' > '" + dir +
                               "/chromium.log' 2>&1\n",
                           /*executable=*/true);
    LaunchOptions options;
    // Thirty attempts 400 ms apart leave a loaded machine twelve seconds to start Chromium.
    options.localizer.retry_delay = std::chrono::milliseconds(400);

    ASSERT_TRUE(open_codex(true, options));
    auto ok = peers::events_named("open_codex.enhanced_activate_ok");
    ASSERT_EQ(ok.size(), 1u);
    const pid_t app_pid = ok[0]["payload"]["processId"].get<pid_t>();
    struct StopApp {
        pid_t pid;
        ~StopApp() { ::kill(-pid, SIGKILL); }  // the app runs as its own session and process group
    } stop{app_pid};

    const bool both = peers::wait_until([] {
        int done = 0;
        for (const auto& e : peers::log_events()) {
            if (e["event"] == "codex_localizer.success" || e["event"] == "codex_localizer.failed") ++done;
        }
        return done == 2;
    });
    ASSERT_TRUE(both) << peers::read_text_file(diagnostic_log_path());

    const auto payload = ok[0]["payload"];
    const auto r = payload["remoteDebuggingPort"].get<int>();
    const auto i = payload["inspectorPort"].get<int>();
    EXPECT_EQ(wait_for_lines(app_dir / "app-args"),
              (std::vector<std::string>{"--remote-debugging-port=" + std::to_string(r),
                                        "--remote-allow-origins=http://127.0.0.1:" + std::to_string(r),
                                        "--inspect=127.0.0.1:" + std::to_string(i)}));
    const auto names = peers::event_names();
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"open_codex.request", "open_codex.enhanced_activate_start",
                                        "open_codex.enhanced_activate_ok"}));
    EXPECT_EQ(std::count(names.begin(), names.end(), "open_codex.localizers_spawned"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "open_codex.fallback_spawn"), 0);

    std::map<std::string, json> success;
    for (const auto& e : peers::events_named("codex_localizer.success")) success[e["payload"]["name"]] = e["payload"];
    ASSERT_EQ(success.size(), 2u) << peers::read_text_file(diagnostic_log_path());
    EXPECT_EQ(success["native-menu"]["port"], i);
    EXPECT_EQ(success["native-menu"]["report"]["status"], "ok");
    EXPECT_EQ(success["renderer-locale"]["port"], r);
    EXPECT_EQ(success["renderer-locale"]["report"]["locale"], "zh-CN");
    // The menu was translated inside the app's main process.
    ASSERT_TRUE(peers::wait_until([&] { return fs::exists(app_dir / "labels.json"); }));
    EXPECT_EQ(json::parse(peers::read_text_file(app_dir / "labels.json"))[0], "文件");
    // The page shows the Chinese texts. The script registered for new documents
    // takes effect only while the session that registered it stays open; the
    // page localiser keeps it open after its success, so a page that was still
    // on its way, and every reload, is translated too.
    const auto settings_text = [&] {
        return peers::evaluate_in_page(static_cast<std::uint16_t>(r),
                                       R"(document.getElementById("settings")?.textContent)");
    };
    EXPECT_TRUE(peers::wait_until([&] { return settings_text() == "  设置  "; }));
    peers::evaluate_in_page(static_cast<std::uint16_t>(r), "window.__marked = 1; setTimeout(() => location.reload(), 0); 1");
    ASSERT_TRUE(peers::wait_until([&] {
        return peers::evaluate_in_page(static_cast<std::uint16_t>(r),
                                       R"(window.__marked !== 1 && document.readyState === "complete")") == true;
    }));
    EXPECT_TRUE(peers::wait_until([&] { return settings_text() == "  设置  "; }, std::chrono::seconds(20)));
}

// Runs the headless command runner to its end; gives its standard output, where
// its reply is (and its wait status through `status`). Its standard error,
// which the stand-ins it starts share and may write to at any time, is kept apart.
std::string run_invoke(const fs::path& folder, const std::string& args, int* status = nullptr) {
    const auto output = folder / "invoke.out";
    const auto errors = folder / "invoke.err";
    fs::remove(output);
    fs::remove(errors);
    {
        peers::Process process({AMBREL_INVOKE, "open_codex", args}, output, errors);
        int ended = 0;
        ::waitpid(process.pid(), &ended, 0);
        process.release();
        if (status) *status = ended;
    }
    return peers::read_text_file(output);
}

TEST_F(Launch, ThroughTheCommandRunner) {
    const auto record = home.root() / "argv";
    home.set("CODEX_CLI_PATH", write_recorder(home.root() / "tools" / "codex", record).string());
    EXPECT_EQ(run_invoke(home.root(), R"({"enhancedMenu":false})"), "null\n");
    EXPECT_EQ(wait_for_lines(record), std::vector<std::string>{"--cd=" + fs::current_path().string()});
    EXPECT_EQ(peers::event_names(), (std::vector<std::string>{"open_codex.request", "open_codex.fallback_spawn"}));

    // Absent and null both mean enhanced; without a packaged app or a tool only
    // the plain start's text comes back.
    home.unset("CODEX_CLI_PATH");
    for (const char* args : {"{}", R"({"enhancedMenu":null})"}) {
        fs::remove(diagnostic_log_path());
        EXPECT_EQ(run_invoke(home.root(), args), "error: 没有找到 Codex 可执行文件，请先完成安装。\n") << args;
        EXPECT_EQ(peers::events_named("open_codex.request")[0]["payload"].dump(), R"({"enhanced":true})");
        EXPECT_EQ(peers::events_named("open_codex.enhanced_failed_fallback").size(), 1u);
    }
}

// The plain start opens Codex's interactive screen in the desktop's terminal:
// the terminal gets the command line `codex --cd=<workspace>`, the workspace
// (the current folder) in the same argument as the option, of the system's own
// bytes, whatever its name holds, so that a name beginning with "-" is never
// read as an option of its own; the log gets the name as UTF-8 text. Where the
// current folder is gone, the workspace is USERPROFILE's value as it stands,
// which may be relative.
TEST_F(Launch, PlainStartOpensCodexInATerminal) {
    const auto codex = write_recorder(home.root() / "tools" / "codex", home.root() / "argv");
    home.set("CODEX_CLI_PATH", codex.string());
    const struct {
        const char* what;
        std::string folder;
        std::string logged;
        bool from_userprofile = false;  // the current folder is gone; USERPROFILE names the workspace
    } cases[] = {
        {"blanks and non-ASCII", "my work 工作区", "my work 工作区"},
        {"not UTF-8", "bad\xff\xfe name", "bad\uFFFD\uFFFD name"},
        {"quotes, a variable and field codes", "it's \"$HOME\" 100%f %%", "it's \"$HOME\" 100%f %%"},
        {"named like an option", "-x", "-x"},
        {"relative, named like an option", "--help", "--help", true},
        {"relative, beginning with a dash", "-x 工作区", "-x 工作区", true},
    };
    const fs::path before = fs::current_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(diagnostic_log_path());
        fs::remove(terminal_record());
        fs::path workspace = home.root() / "workspaces" / c.folder;
        std::string logged = (home.root() / "workspaces").string() + "/" + c.logged;
        if (c.from_userprofile) {
            workspace = c.folder;
            logged = c.logged;
            const fs::path gone = home.root() / "workspaces" / "gone";
            fs::create_directories(gone);
            fs::current_path(gone);
            fs::remove(gone);
            home.set("USERPROFILE", c.folder);
        } else {
            fs::create_directories(workspace);
            fs::current_path(workspace);
        }
        const std::string reply = run_invoke(home.root(), R"({"enhancedMenu":false})");
        fs::current_path(before);
        home.unset("USERPROFILE");
        // A shell started in a removed folder may say so on the standard error
        // that the stand-ins share with the runner, never in its reply.
        EXPECT_EQ(reply, "null\n");
        EXPECT_EQ(wait_for_lines(terminal_record()),
                  (std::vector<std::string>{"--", codex.string(), "--cd=" + workspace.string()}));
        const auto spawned = peers::events_named("open_codex.fallback_spawn");
        ASSERT_EQ(spawned.size(), 1u);
        EXPECT_EQ(spawned[0]["payload"]["workspace"], logged);
        // What the terminal ran got the same bytes.
        EXPECT_EQ(wait_for_lines(home.root() / "argv"), (std::vector<std::string>{"--cd=" + workspace.string()}));
        fs::remove(home.root() / "argv");
    }


    // Which terminal gets the command: GIO's own choice first; where GIO knows
    // none on PATH, Debian's x-terminal-emulator (the command after its "-e"),
    // then xdg-terminal-exec (the command as its arguments). Each row's PATH is
    // one folder holding only that row's stand-ins, so GIO finds a terminal of
    // its own list only where a row puts gnome-terminal there. A found terminal
    // that cannot start is a failure with its reason, not a reason to try the
    // next one; no terminal at all is a failure that names what was tried, with
    // GIO's text after it, in the user's language as the window sets it.
    struct StandIn {
        std::string name;
        std::string run_option;  // empty: the command comes as the arguments
        std::string head = {};   // a first line put before the working script
        bool executable = true;
    };
    const std::string no_terminal =
        "打开 Codex 失败：没有找到可以打开 Codex 的终端（已尝试 GIO 支持的终端、x-terminal-emulator、"
        "xdg-terminal-exec）：";
    const StandIn gnome{"gnome-terminal", "--"}, debian{"x-terminal-emulator", "-e"}, xdg{"xdg-terminal-exec", ""};
    const struct {
        const char* what;
        std::vector<StandIn> on_path;
        std::string chosen;           // the stand-in that gets the command; empty: none
        std::string error;                // empty: success
        const char* language = nullptr;  // messages in this language (LANGUAGE) for the call
    } rungs[] = {
        {"GIO's terminal before both others", {gnome, debian, xdg}, "gnome-terminal", ""},
        {"x-terminal-emulator before xdg-terminal-exec", {debian, xdg}, "x-terminal-emulator", ""},
        {"only xdg-terminal-exec", {xdg}, "xdg-terminal-exec", ""},
        {"x-terminal-emulator not executable", {{"x-terminal-emulator", "-e", "", false}, xdg}, "xdg-terminal-exec", ""},
        {"GIO's messages in Chinese", {debian}, "x-terminal-emulator", "", "zh_CN"},
        {"none", {}, "", no_terminal + "Unable to find terminal required for application"},
        {"none, GIO's messages in Chinese", {}, "", no_terminal + "无法找到应用程序需要的终端", "zh_CN"},
        {"x-terminal-emulator cannot start", {{"x-terminal-emulator", "-e", "#!/nonexistent/sh\n"}, xdg}, "",
         "打开 Codex 失败：" + (home.root() / "rungs" / "x-terminal-emulator").string() +
             ": No such file or directory (os error 2)"},
    };
    const fs::path workspace = home.root() / "workspaces" / "my work 工作区";
    const fs::path rung_dir = home.root() / "rungs";
    fs::create_directories(workspace);
    const auto record_of = [&](const std::string& name) { return home.root() / (name + ".argv"); };
    for (const auto& c : rungs) {
        SCOPED_TRACE(c.what);
        fs::remove_all(rung_dir);
        fs::create_directories(rung_dir);
        fs::remove(diagnostic_log_path());
        fs::remove(home.root() / "argv");
        for (const auto& t : c.on_path) {
            fs::remove(record_of(t.name));
            const auto path = write_terminal(rung_dir, t.name, t.run_option, record_of(t.name));
            if (!t.head.empty()) peers::write_text_file(path, t.head + peers::read_text_file(path), true);
            if (!t.executable) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        }
        home.set("PATH", rung_dir.string());
        ScopedEnv language;
        if (c.language) {
            language.set("LANGUAGE", c.language);
            ::setlocale(LC_ALL, "C.UTF-8");
        }
        fs::current_path(workspace);
        const auto result = open_codex(false);
        fs::current_path(before);
        ::setlocale(LC_ALL, "C");

        EXPECT_EQ(peers::event_names(), (std::vector<std::string>{"open_codex.request", "open_codex.fallback_spawn"}));
        if (!c.chosen.empty()) {
            if (!result) {
                ADD_FAILURE() << result.error();
                continue;
            }
            const StandIn& t = *std::find_if(c.on_path.begin(), c.on_path.end(),
                                             [&](const StandIn& s) { return s.name == c.chosen; });
            std::vector<std::string> expected{codex.string(), "--cd=" + workspace.string()};
            if (!t.run_option.empty()) expected.insert(expected.begin(), t.run_option);
            EXPECT_EQ(wait_for_lines(record_of(t.name)), expected);
            EXPECT_EQ(wait_for_lines(home.root() / "argv"), (std::vector<std::string>{"--cd=" + workspace.string()}));
        } else if (result) {
            ADD_FAILURE() << "succeeded";
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
        // No other terminal ran, and without one Codex was not started some other way.
        ::usleep(300 * 1000);
        for (const auto& t : c.on_path) {
            if (t.name != c.chosen) {
                EXPECT_FALSE(fs::exists(record_of(t.name))) << t.name;
            }
        }
        if (c.chosen.empty()) {
            EXPECT_FALSE(fs::exists(home.root() / "argv"));
        }
    }
}

TEST_F(Launch, CommandRunnerEndsCleanlyWhileTheLocalisersStart) {
    // A packaged app that starts and ends at once: the enhanced start succeeds,
    // and the runner ends while both localiser threads make their first request.
    peers::write_text_file(*packaged_codex_app_path(), "#!/bin/sh\nexit 0\n", /*executable=*/true);
    constexpr int kRuns = 200;
    int unclean = 0;
    std::string first_failure;
    for (int run = 0; run < kRuns; ++run) {
        int status = 0;
        const auto output = run_invoke(home.root(), "{}", &status);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output != "null\n") {
            if (unclean++ == 0) {
                first_failure = "run " + std::to_string(run) + ": wait status " + std::to_string(status) + ", output " +
                                output;
            }
        }
    }
    EXPECT_EQ(unclean, 0) << first_failure;
    EXPECT_EQ(peers::events_named("open_codex.localizers_spawned").size(), static_cast<std::size_t>(kRuns));
}

}  // namespace
}  // namespace ambrel

// Detached localiser threads may outlive a test's ScopedHome; the whole binary
// therefore runs with HOME and the XDG folders in a temporary folder of its own,
// so nothing can ever reach the real home folder.
int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    static const fs::path base = fs::temp_directory_path();
    std::string tmpl = (base / "ambrel-launch-XXXXXX").string();
    const fs::path root = ::mkdtemp(tmpl.data());
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    if (const char* path = std::getenv("PATH")) ambrel::g_original_path = path;
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    fs::remove_all(root, ec);
    return rc;
}
