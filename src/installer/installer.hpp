// Codex installer: mirror manifest and package sources, package download,
// checksum and installation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/records.hpp"
#include "common/result.hpp"
#include "lib/app_handle.hpp"

namespace ambrel {

Result<MirrorManifest> read_mirror_manifest(const std::string& base_url);
Result<InstallStatus> download_and_open_codex(AppHandle& app, const std::string& base_url);
// The first Codex executable in the per-user ZIP install folder, if any.
std::optional<std::filesystem::path> find_installed_codex_exe();

}  // namespace ambrel
