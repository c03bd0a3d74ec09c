// Known folders of the user, read from the environment afresh on every call so
// that tests can point them at temporary folders.
//   local data:   $XDG_DATA_HOME when absolute, else $HOME/.local/share
//   roaming data: $XDG_CONFIG_HOME when absolute, else $HOME/.config
//   temporary:    $TMPDIR when absolute, else /tmp
// HOME counts only when it is absolute and non-empty.
#pragma once

#include <filesystem>
#include <optional>

namespace ambrel::platform {

std::optional<std::filesystem::path> local_app_data_dir();
std::optional<std::filesystem::path> roaming_app_data_dir();
std::filesystem::path temp_dir();

// The home folder that the user database (passwd) names for the running user,
// when it names an absolute one: where programs look when HOME is unset or empty.
std::optional<std::filesystem::path> passwd_home_dir();

// The name of the Codex command-line executable on this platform.
inline constexpr const char* kCodexExecutableName = "codex";

}  // namespace ambrel::platform
