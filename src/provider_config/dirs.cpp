#include "provider_config/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/files.hpp"
#include "common/text.hpp"

namespace ambrel {
namespace {

bool is_dir(const std::filesystem::path& path) {
    const auto st = path_status(path);
    return st && S_ISDIR(st->st_mode);
}

}  // namespace

Result<void> create_dir_all(const std::filesystem::path& dir, mode_t mode) {
    if (dir.empty() || is_dir(dir)) return {};
    const std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto made = create_dir_all(parent, 0777); !made) return made;
    }
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    const int err = errno;
    // Another process may have made it meanwhile; a file standing there is a failure.
    if (err == EEXIST && is_dir(dir)) return {};
    return fail(path_error_text(dir, err));
}

}  // namespace ambrel
