#include "common/tree.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "common/text.hpp"

namespace ambrel {

namespace fs = std::filesystem;

namespace {

Error os_failure() { return fail(os_error_text(errno)); }

}  // namespace

Result<FolderListing> list_folder(int fd) {
    const int copy = ::openat(fd, ".", kOpenFolder);
    if (copy < 0) return os_failure();
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        const int error = errno;
        ::close(copy);
        return fail(os_error_text(error));
    }
    FolderListing listing;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                error = errno;
                break;
            }
            folder = S_ISDIR(st.st_mode);
        }
        (folder ? listing.folders : listing.others).emplace_back(name);
    }
    ::closedir(dir);
    if (error != 0) return fail(os_error_text(error));
    return listing;
}

namespace {

// Gives the folder `name` in `fd` (AT_FDCWD: a path) owner read, write and
// search permission, so that what an archive made read-only can be listed,
// moved and removed by the user who extracted it.
Result<void> make_owner_accessible(int fd, const char* name) {
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_failure();
    if (!S_ISDIR(st.st_mode) || (st.st_mode & S_IRWXU) == S_IRWXU) return {};
    if (::fchmodat(fd, name, (st.st_mode & 07777) | S_IRWXU, 0) != 0) return os_failure();
    return {};
}

// Walks the tree at `root`, links not followed: every folder is made owner
// accessible before it is opened and, with `remove`, everything goes, `root`
// last. Depth costs nothing: a folder is listed whole and closed before the
// walk goes on, the walk climbs back through "..", so at most three
// descriptors are open at once and no path is longer than one name; what it
// keeps is the names of the folders still to visit above, so memory follows
// the size of the tree.
Result<void> walk_tree(const fs::path& root, bool remove) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
        if (remove && errno == ENOENT) return {};
        return os_failure();
    }
    if (!S_ISDIR(st.st_mode)) {
        if (remove && ::unlink(root.c_str()) != 0) return os_failure();
        return {};
    }
    if (auto made = make_owner_accessible(AT_FDCWD, root.c_str()); !made) return made;
    Descriptor folder(::open(root.c_str(), kOpenFolder));
    if (folder.get() < 0) return os_failure();

    struct Level {
        dev_t dev;
        ino_t ino;
        std::string name;                  // in the folder above
        std::vector<std::string> folders;  // still to visit
    };
    std::vector<Level> levels;
    // Lists the open folder as the deepest level.
    auto enter = [&](std::string name) -> Result<void> {
        struct stat here {};
        if (::fstat(folder.get(), &here) != 0) return os_failure();
        auto listing = list_folder(folder.get());
        if (!listing) return std::move(listing).take_error();
        for (const auto& sub : listing->folders) {
            if (auto made = make_owner_accessible(folder.get(), sub.c_str()); !made) return made;
        }
        if (remove) {
            for (const auto& other : listing->others) {
                if (::unlinkat(folder.get(), other.c_str(), 0) != 0 && errno != ENOENT) return os_failure();
            }
        }
        levels.push_back({here.st_dev, here.st_ino, std::move(name), std::move(listing->folders)});
        return {};
    };
    if (auto entered = enter(""); !entered) return entered;
    while (!levels.empty()) {
        if (!levels.back().folders.empty()) {
            std::string name = std::move(levels.back().folders.back());
            levels.back().folders.pop_back();
            Descriptor child(::openat(folder.get(), name.c_str(), kOpenFolder));
            if (child.get() < 0) return os_failure();
            folder = std::move(child);
            if (auto entered = enter(std::move(name)); !entered) return entered;
            continue;
        }
        if (levels.size() == 1) break;
        Descriptor parent(::openat(folder.get(), "..", kOpenFolder));
        if (parent.get() < 0) return os_failure();
        struct stat above {};
        if (::fstat(parent.get(), &above) != 0) return os_failure();
        const Level& expected = levels[levels.size() - 2];
        if (above.st_dev != expected.dev || above.st_ino != expected.ino) {
            return fail("文件夹在处理过程中被移动了：" + utf8_lossy(root.string()));
        }
        folder = std::move(parent);
        if (remove && ::unlinkat(folder.get(), levels.back().name.c_str(), AT_REMOVEDIR) != 0) return os_failure();
        levels.pop_back();
    }
    folder.reset();
    if (remove && ::rmdir(root.c_str()) != 0) return os_failure();
    return {};
}

}  // namespace

Result<void> make_folders_owner_writable(const fs::path& dir) { return walk_tree(dir, false); }

Result<void> remove_tree(const fs::path& path) { return walk_tree(path, true); }

}  // namespace ambrel
