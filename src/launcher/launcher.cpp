/*
 * Starts Codex either as the packaged desktop app with debugging ports or as the command-line tool
 * in a terminal window. The enhanced path settles both ports first, because the same two numbers
 * go into the app's arguments and then to the localisers that connect to them. Only a failed spawn
 * turns the enhanced path into the plain one, whose result then becomes the caller's result. Once
 * the app is spawned the call succeeds, whatever the localisers achieve later on their own
 * threads.
 */
#include "launcher/launcher.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/files.hpp"
#include "common/text.hpp"
#include "diagnostics/diagnostics.hpp"
#include "installer/installer.hpp"
#include "native_menu/scripts.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"

extern char** environ;

namespace ambrel {
namespace {

namespace fs = std::filesystem;

// A variable that is set but empty comes back as an empty string, not as none, so a caller that
// minds the difference tests for it, as the CODEX_CLI_PATH lookup does.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// What a shell's command lookup takes: a regular file (links followed) that
// may be executed. A folder, a file without execute permission or a dangling
// link earlier on PATH never hides a runnable one later on it.
bool runnable_file(const fs::path& path) {
    const auto st = path_status(path, Links::Follow);
    // The file type is tested as well as X_OK because a folder with search permission passes
    // access() too.
    return st && S_ISREG(st->st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Tries three sources in falling priority and stops at the first hit: the CODEX_CLI_PATH override,
// the installer's own lookup, then PATH from left to right. The override only has to exist, while
// a PATH candidate has to pass runnable_file. An override that points nowhere is passed over
// without an error.
std::optional<fs::path> find_codex_executable() {
    if (auto cli = env("CODEX_CLI_PATH"); cli && !cli->empty() && path_exists(*cli)) return fs::path(*cli);
    if (auto installed = find_installed_codex_exe()) return installed;
    if (auto path = env("PATH")) {
        std::string_view rest = *path;
        while (true) {
            const auto colon = rest.find(':');
            // Without a colon left, the count is npos and substr takes the whole rest. "/a::/b" is
            // read as "/a", then an empty entry, then "/b".
            const std::string_view entry = rest.substr(0, colon);
            // An empty entry means the current folder.
            const fs::path candidate = entry.empty() ? fs::path(platform::kCodexExecutableName)
                                                     : fs::path(entry) / platform::kCodexExecutableName;
            if (runnable_file(candidate)) return candidate;
            // Leaves only after the last entry has been tried. Without this break, npos + 1 would
            // wrap to 0, nothing would be removed and the last entry would repeat for ever.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::nullopt;
}

// The folder's bytes as the system gave them: a name that is not UTF-8 reaches
// Codex unchanged (only the log gets the lossy text).
fs::path workspace_folder() {
    // With an error_code, current_path reports a failure, such as a working folder that has been
    // deleted, instead of throwing, and the environment is asked next.
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (!ec) return cwd;
    if (auto v = env("USERPROFILE")) return *v;
    if (auto v = env("HOME")) return *v;
    return ".";
}

// Codex's interactive screen, in a terminal window, rooted at the workspace: the
// Linux command-line tool has no "app" command, and without a terminal it has no
// screen to show.
Result<void> plain_start() {
    auto executable = find_codex_executable();
    if (!executable) return fail("没有找到 Codex 可执行文件，请先完成安装。");
    const fs::path workspace = workspace_folder();
    append_diagnostic_event("open_codex.fallback_spawn", {{"executable", utf8_lossy(executable->string())},
                                                          {"workspace", utf8_lossy(workspace.string())}});
    // Separates the two failure texts below: a missing terminal gets the list of what was tried,
    // any other failure only its own error.
    bool no_terminal = false;
    // One argument, so that a workspace whose name begins with "-" is never
    // read as an option of its own.
    auto started = platform::start_in_terminal(*executable, {"--cd=" + workspace.string()}, &no_terminal);
    if (started) return {};
    if (!no_terminal) return fail("打开 Codex 失败：" + started.error());
    std::string tried = "GIO 支持的终端";
    for (const auto& terminal : platform::kFallbackTerminals) tried += std::string("、") + terminal.name;
    return fail("打开 Codex 失败：没有找到可以打开 Codex 的终端（已尝试 " + tried + "）：" + started.error());
}

// Success means that a process was spawned, not that its ports already listen; the localisers'
// retries cover the time until they do. The path is not checked beforehand, so a missing app shows
// up as the spawn error.
Result<pid_t> activate_packaged_app(const std::vector<std::string>& arguments) {
    auto app = packaged_codex_app_path();
    if (!app) return fail("增强方式打开 Codex 失败: no local data folder to find the packaged Codex app in");
    auto started = platform::spawn_detached(*app, arguments, /*new_session=*/true);
    if (!started) return fail("增强方式打开 Codex 失败: " + utf8_lossy(app->string()) + ": " + started.error());
    return started;
}

}  // namespace

bool loopback_port_is_free(std::uint16_t port) {
    // SOCK_CLOEXEC keeps the probe socket out of a program that another thread may start at this
    // moment. Failing to get a socket at all counts as "not free".
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

std::uint16_t first_free_port(std::uint16_t first, int count) {
    // The sum is an int, so it is compared with 65535 before the cast can narrow it. Starting at
    // 65530, at most six ports are tried, 65530 to 65535, even when count is 100.
    for (int i = 0; i < count && first + i <= 65535; ++i) {
        const auto port = static_cast<std::uint16_t>(first + i);
        if (loopback_port_is_free(port)) return port;
    }
    return first;
}

std::vector<std::string> codex_launch_arguments(std::uint16_t remote_debugging_port, std::uint16_t inspector_port) {
    const std::string r = std::to_string(remote_debugging_port);
    return {"--remote-debugging-port=" + r, "--remote-allow-origins=http://127.0.0.1:" + r,
            "--inspect=127.0.0.1:" + std::to_string(inspector_port)};
}

std::optional<fs::path> packaged_codex_app_path() {
    auto local = platform::local_app_data_dir();
    if (!local) return std::nullopt;
    return *local / "OpenAI" / "CodexApp" / "codex-app";
}

Result<void> open_codex(std::optional<bool> enhanced_menu) { return open_codex(enhanced_menu, LaunchOptions{}); }

Result<void> open_codex(std::optional<bool> enhanced_menu, const LaunchOptions& options) {
    const bool enhanced = enhanced_menu.value_or(true);
    append_diagnostic_event("open_codex.request", {{"enhanced", enhanced}});
    if (!enhanced) return plain_start();

    const std::uint16_t debugging = first_free_port(options.first_debugging_port, options.port_range);
    // The first probe has already released its port, so a search from the same start could pick it
    // again. Starting 100 higher keeps the two apart: 39220 gives a search from 39320, and 39221
    // gives one from 39321.
    const auto inspector_first = static_cast<std::uint16_t>(debugging + 100);
    const std::uint16_t inspector = first_free_port(inspector_first, options.port_range);
    const auto arguments = codex_launch_arguments(debugging, inspector);
    append_diagnostic_event("open_codex.enhanced_activate_start",
                            {{"arguments", arguments}, {"inspectorPort", inspector}, {"remoteDebuggingPort", debugging}});

    auto activated = activate_packaged_app(arguments);
    if (!activated) {
        // Logged before the fallback because plain_start returns a result of its own, and the
        // activation error would otherwise be lost.
        append_diagnostic_event("open_codex.enhanced_failed_fallback", {{"message", activated.error()}});
        return plain_start();
    }
    append_diagnostic_event("open_codex.enhanced_activate_ok",
                            {{"inspectorPort", inspector}, {"processId", *activated}, {"remoteDebuggingPort", debugging}});
    // Started only after the spawn succeeded, since the attempts would otherwise be spent on ports
    // that nobody opens. Each localiser has to get the port of its own protocol end: node targets
    // on the inspector port, page targets on the debugging port. Only the page script is also
    // registered for later documents. The options are passed by value, so the detached threads do
    // not depend on the caller's object.
    spawn_localizer("native-menu", inspector, is_node_target, build_native_menu_script, false, options.localizer);
    spawn_localizer("renderer-locale", debugging, is_page_target, build_renderer_locale_script, true,
                    options.localizer);
    append_diagnostic_event("open_codex.localizers_spawned", {{"inspectorPort", inspector}, {"remoteDebuggingPort", debugging}});
    return {};
}

}  // namespace ambrel
