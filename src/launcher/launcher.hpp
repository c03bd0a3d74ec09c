// Codex launcher: the command open_codex.
//
// Enhanced mode (the default) picks two free loopback ports, starts the packaged
// Codex desktop app with three debugging arguments and then starts the two
// localisers (native_menu/localizer.hpp) on those ports. When enhanced mode is
// off or the packaged app cannot be started, the Codex command-line tool's
// interactive screen is opened in a terminal window, `codex --cd=<workspace>`
// (platform/terminal.hpp: GIO's terminal, else x-terminal-emulator, else
// xdg-terminal-exec); the workspace folder is passed as the system's raw bytes,
// joined to the option so that a name beginning with "-" is never an option.
// On PATH the tool is the first runnable regular file named codex.
// No terminal, or a tool that cannot run, is a failure, never success; without
// any terminal the text names what was tried.
// Every step is written to the diagnostics log.
//
// The packaged app on Linux: one fixed per-user location,
//   <local data>/OpenAI/CodexApp/codex-app
// (local data as in platform/known_folders.hpp). Starting it is the app's
// activation: it runs as its own session (setsid) with the arguments as an
// argv, and a missing file is a failed activation, after which the plain start
// runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "native_menu/localizer.hpp"

namespace ambrel {

// An absent flag counts as true.
Result<void> open_codex(std::optional<bool> enhanced_menu);

struct LaunchOptions {
    std::uint16_t first_debugging_port = 39220;  // the inspector range starts 100 above the chosen port
    int port_range = 100;
    LocalizerOptions localizer{};
};
Result<void> open_codex(std::optional<bool> enhanced_menu, const LaunchOptions& options);

// True when a listening TCP socket can be bound on 127.0.0.1:port (closed again at once).
bool loopback_port_is_free(std::uint16_t port);
// The first free port of [first, first + count), else `first`.
std::uint16_t first_free_port(std::uint16_t first, int count);

// "--remote-debugging-port=R", "--remote-allow-origins=http://127.0.0.1:R", "--inspect=127.0.0.1:I"
std::vector<std::string> codex_launch_arguments(std::uint16_t remote_debugging_port, std::uint16_t inspector_port);

// Where the packaged Codex app is looked for; none when there is no local data folder.
std::optional<std::filesystem::path> packaged_codex_app_path();

}  // namespace ambrel
