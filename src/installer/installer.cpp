#include "installer/installer.hpp"

namespace ambrel {

Result<MirrorManifest> read_mirror_manifest(const std::string&) {
    return fail("Codex installer is not built yet");
}

Result<InstallStatus> download_and_open_codex(AppHandle&, const std::string&) {
    return fail("Codex installer is not built yet");
}

std::optional<std::filesystem::path> find_installed_codex_exe() { return std::nullopt; }

}  // namespace ambrel
