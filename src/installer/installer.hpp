// Codex installer: mirror manifest and package sources, package download,
// checksum and installation.
//
// `read_mirror_manifest` turns the install step's one text into a manifest: an
// existing local file, a local folder holding a package, a direct package URL,
// or the base URL of a mirror that serves "manifest.json". The last one reads a
// real manifest; the others make one synthetic record.
//
// `download_and_open_codex` installs the first Codex package for "windows-x64"
// of that manifest: a local path the user gave is used where it lies (a mirror
// on the network may only name http(s) packages); anything else is
// downloaded into LocalAppData/tessaly/downloads through the common download
// path (a temporary file of each download's own, renamed into place once the
// body is complete, so a failed transfer never leaves a truncated package under
// the real name or destroys an earlier one, and two downloads never mix) and checked against the record's SHA-256. A package without a SHA-256 to check
// (the "mirror-direct" and "local-file" markers) is only downloaded over https,
// redirects included. A ZIP package is unpacked (first by the archive tool, then
// in-process, both under one entry rule) into a staging folder beside
// LocalAppData/OpenAI/Codex (in it where it is a btrfs subvolume of its own), merged into that folder (never a link) only when an
// extractor succeeded, and must yield the Codex executable below "bin"; "bin"
// then holds the package's entries only, and a merge cut short by a kill is
// undone by the next install from its journal in the staging folder. Any
// other package is opened with the desktop's default handler. One ZIP install
// at a time per install folder: an advisory lock on ".Codex.lock" beside it,
// waited for up to `install_lock_wait`, held from before the package is
// downloaded (or, for a local one, checked) to the end of the merge; under it
// the staging folders that an install which ended early left are removed first. An entry whose path in the staging folder would pass the
// system's path limit is refused before anything is extracted. Progress goes to the page as "codex-download-progress" events.
#pragma once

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

// The built-in Codex package on the download mirror.
inline constexpr std::string_view kDefaultMirrorPackageUrl = "https://download.tessaly.example/latest/win";

inline constexpr const char* kCodexDownloadProgressEvent = "codex-download-progress";

struct InstallerOptions {
    // Bounds the wait for the manifest's response head, and reading its body.
    std::chrono::milliseconds manifest_timeout{std::chrono::seconds(10)};
    // Bounds the wait for the package's response head and each read of its body.
    std::chrono::milliseconds download_timeout{std::chrono::seconds(120)};
    // Tests only: a PEM CA trusted besides the system store.
    std::filesystem::path extra_ca_file;
    // The archive tool run first on a ZIP package (looked up in PATH); empty: bsdtar.
    std::string zip_tool;
    // The most a package download without a Content-Length may bring.
    std::uint64_t max_unsized_body = std::uint64_t{4} << 30;
    // How long a ZIP install waits for another install into the same folder
    // to end before it gives up.
    std::chrono::milliseconds install_lock_wait{std::chrono::minutes(5)};
};

// The largest manifest body that is read; a larger one is not a valid manifest.
inline constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;

Result<MirrorManifest> read_mirror_manifest(const std::string& base_url);
Result<MirrorManifest> read_mirror_manifest(const std::string& base_url, const InstallerOptions& options);
// Where a manifest came from: the user's own text (a local file or folder, a
// direct package URL) or a mirror on the network. A manifest from the network
// may only name http(s) packages, never a local file.
enum class ManifestSource { typed, network };
Result<MirrorManifest> read_mirror_manifest(const std::string& base_url, const InstallerOptions& options,
                                            ManifestSource& source);

// The record of a local package at `path`; fails when the path is not UTF-8 text.
Result<MirrorToolPackage> local_package_record(const std::filesystem::path& path);
// "macos-x64", "macos-arm64" or "windows-x64", from a package name, path or URL.
std::string platform_from_package_name(std::string_view name);

Result<InstallStatus> download_and_open_codex(AppHandle& app, const std::string& base_url);
Result<InstallStatus> download_and_open_codex(AppHandle& app, const std::string& base_url,
                                              const InstallerOptions& options);

// The first Codex executable in the per-user ZIP install folder, if any:
// "bin", any one entry of it in listing order, then the executable name, the
// first that can run (a regular file with the owner's execute bit, reached
// through links only where they stay inside the install folder).
std::optional<std::filesystem::path> find_installed_codex_exe();

// Succeeds at once for the two markers; otherwise compares the file's SHA-256
// with `expected` (ASCII case ignored, nothing trimmed).
Result<void> verify_package_checksum(const std::string& expected, const std::filesystem::path& path);
// The single file-name component under which a package is downloaded.
std::string codex_package_file_name(const MirrorToolPackage& package);
// The detail of a failed child process: its trimmed standard error, else its
// trimmed standard output (both decoded as UTF-8 with replacement).
std::string process_output_text(std::string_view out, std::string_view err);

}  // namespace ambrel
