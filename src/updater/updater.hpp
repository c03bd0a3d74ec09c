// Self-update: the update manifest, the installer download and its start.
//
// `check_update` fetches the update manifest and folds the entry of the running
// system's platform key ("linux-x64", "linux-arm64") into the top-level
// download. `download_and_install_update` keeps installers in the folder
// "updates" of the program's local data folder (mode 0700; a real folder, never
// a link) under a name built from the manifest's version and that key. A
// regular file of that name that can be read, passes the check and is, or can
// be made, executable for its owner is reused; anything else there is removed
// (a link, FIFO or other special file unopened, a folder with all it holds,
// its read-only folders included, links in it not followed) and a fresh one streams
// through the common download path (a temporary file of its own beside it, mode
// 0600, progress events), its digest is checked, it gets mode 0700, is renamed
// into place and started as a new process without arguments. Runs at once take
// turns at the cache folder (an advisory lock on it) from the look at the
// cached installer to its start and from the rename to the start, so each
// starts the file that it checked. Without a SHA-256 in the manifest the
// download URL, and every redirect, must be https.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/records.hpp"
#include "common/result.hpp"
#include "command/app_handle.hpp"

namespace ambrel {

// The platform key of the manifest's per-platform downloads that the program
// uses: the running system's, so an installer for another system never starts.
inline constexpr std::string_view kUpdatePlatformKey =
#if defined(__x86_64__)
    "linux-x64";
#elif defined(__aarch64__)
    "linux-arm64";
#elif defined(__i386__)
    "linux-x86";
#elif defined(__arm__)
    "linux-arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "linux-riscv64";
#else
    "linux-unknown";
#endif
inline constexpr const char* kUpdateProgressEvent = "update-download-progress";

struct UpdateOptions {
    std::chrono::milliseconds manifest_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds download_timeout{std::chrono::seconds(120)};
    // The largest manifest body that is read (manifests are a few hundred bytes).
    std::size_t max_manifest_bytes = 4 * 1024 * 1024;
    std::filesystem::path extra_ca_file;  // tests only: a CA trusted besides the system store
    // The most a download without a Content-Length may bring.
    std::uint64_t max_unsized_body = std::uint64_t{4} << 30;
    // How long a run waits for another to end its check and start of the
    // installer, or its save and start of one, before it gives up.
    std::chrono::milliseconds cache_lock_wait{std::chrono::minutes(5)};
};

Result<UpdateManifest> check_update(const std::string& manifest_url);
Result<UpdateManifest> check_update(const std::string& manifest_url, const UpdateOptions& options);
Result<UpdateInstallResult> download_and_install_update(AppHandle& app, const UpdateManifest& manifest);
Result<UpdateInstallResult> download_and_install_update(AppHandle& app, const UpdateManifest& manifest,
                                                        const UpdateOptions& options);

// The kUpdatePlatformKey entry of `downloads`, when present, replaces the top-level
// downloadUrl and sha256 (an entry without sha256 clears it); nothing else changes.
UpdateManifest apply_platform_download(UpdateManifest manifest);

// "Ambrel-Codex_<sanitised version>_<kUpdatePlatformKey>.<extension of the URL's
// last path segment, or exe>". Always one plain file name: never a separator, NUL,
// ":", "." or "..".
std::string update_installer_file_name(const UpdateManifest& manifest);
// Keeps ASCII letters, digits, "-", "." and "_"; every other character becomes one "_".
std::string sanitize_file_component(std::string_view text);

// Without an expected value: whether a regular file stands at the path (a link
// is not followed). With one: whether the regular file's SHA-256 equals the
// trimmed value, ASCII case ignored; anything else fails (sha256_file).
Result<bool> verify_update_installer(const std::filesystem::path& path,
                                     const std::optional<std::string>& expected_sha256);
// Starts the file itself as a new process with no arguments; not waited for.
Result<void> launch_update_installer(const std::filesystem::path& path);
}  // namespace ambrel
