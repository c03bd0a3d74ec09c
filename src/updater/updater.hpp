// Self-update: the update manifest, the installer download and its start.
//
// `check_update` fetches the update manifest and folds its "windows-x64" entry
// into the top-level download. `download_and_install_update` keeps installers in
// <local data>/updates under a name built from the manifest's version, reuses one
// that passes the check, otherwise streams a fresh one into a temporary file
// beside it (mode 0700, progress events), checks it, renames it into place and
// starts it as a new process without arguments. Without a SHA-256 in the
// manifest only an https download URL is accepted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/records.hpp"
#include "common/result.hpp"
#include "lib/app_handle.hpp"

namespace ambrel {

// The platform key of the manifest's per-platform downloads that the program uses;
// the page and the manifest format both rely on this key.
inline constexpr std::string_view kUpdatePlatformKey = "windows-x64";
inline constexpr const char* kUpdateProgressEvent = "update-download-progress";

struct UpdateOptions {
    std::chrono::milliseconds manifest_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds download_timeout{std::chrono::seconds(120)};
    // The largest manifest body that is read (manifests are a few hundred bytes).
    std::size_t max_manifest_bytes = 4 * 1024 * 1024;
    std::filesystem::path extra_ca_file;  // tests only: a CA trusted besides the system store
};

Result<UpdateManifest> check_update(const std::string& manifest_url);
Result<UpdateManifest> check_update(const std::string& manifest_url, const UpdateOptions& options);
Result<UpdateInstallResult> download_and_install_update(AppHandle& app, const UpdateManifest& manifest);
Result<UpdateInstallResult> download_and_install_update(AppHandle& app, const UpdateManifest& manifest,
                                                        const UpdateOptions& options);

// The "windows-x64" entry of `downloads`, when present, replaces the top-level
// downloadUrl and sha256 (an entry without sha256 clears it); nothing else changes.
UpdateManifest apply_platform_download(UpdateManifest manifest);

// "Ambrel-Codex_<sanitised version>_windows-x64.<extension of the URL's last path
// segment, or exe>". Always one plain file name: never a separator, NUL, "." or "..".
std::string update_installer_file_name(const UpdateManifest& manifest);
// Keeps ASCII letters, digits, "-", "." and "_"; every other character becomes one "_".
std::string sanitize_file_component(std::string_view text);

// Without an expected value: whether the path exists. With one: whether the file's
// SHA-256 equals the trimmed value, ASCII case ignored.
Result<bool> verify_update_installer(const std::filesystem::path& path,
                                     const std::optional<std::string>& expected_sha256);
// Streams the body of `url` into `path` (created or truncated, mode 0700),
// emitting "update-download-progress" after every piece and once at the end.
Result<void> download_update_installer(AppHandle& app, const std::string& url, const std::filesystem::path& path,
                                       std::chrono::milliseconds timeout,
                                       const std::filesystem::path& extra_ca_file = {});
// Starts the file itself as a new process with no arguments; not waited for.
Result<void> launch_update_installer(const std::filesystem::path& path);


}  // namespace ambrel
