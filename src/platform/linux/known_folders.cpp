#include "platform/known_folders.hpp"

#include <cstdlib>

namespace ambrel::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v != '/') return std::nullopt;
    return std::filesystem::path(v);
}

std::optional<std::filesystem::path> xdg_or_home(const char* xdg, const char* home_suffix) {
    if (auto dir = absolute_env(xdg)) return dir;
    if (auto home = absolute_env("HOME")) return *home / home_suffix;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_dir() {
    return xdg_or_home("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
    return xdg_or_home("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path temp_dir() {
    if (auto dir = absolute_env("TMPDIR")) return *dir;
    return "/tmp";
}

}  // namespace ambrel::platform
