/*
 * Finds the user's folders from environment variables, with fixed fallbacks, and separately from
 * the user database. Nothing is cached, and no folder is created or checked for existence.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ambrel::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    // An empty variable fails the same test as a relative one, since its first character is the
    // terminator and not a slash.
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

std::optional<std::filesystem::path> passwd_home_dir() {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int err = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
        // The buffer doubles while the entry does not fit: from 4096 bytes it takes eight steps to
        // reach 1 MiB, where a further ERANGE gives no folder.
        if (err == ERANGE && buf.size() < (std::size_t{1} << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (err != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
        // pw_dir points into buf, so the path has to copy it before returning.
        return std::filesystem::path(found->pw_dir);
    }
}

}  // namespace ambrel::platform
