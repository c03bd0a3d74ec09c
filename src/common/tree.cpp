#include "common/tree.hpp"

#include <dirent.h>
#include <libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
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

// Where an entry lies: its file system (device) and the mount it was reached
// through, and whether it is the top of that mount. Two bind mounts of one
// file system share the device but not the mount; a btrfs subvolume has a
// device of its own but lies in the mount it was reached through, and is no
// mount point. The kernel tells the mount (Linux 5.8 and later); before, the
// mount table does where /proc is there; else only the device is known.
struct Place {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t mount = 0;  // the mount's ID; 0 where it cannot be told
    bool mount_root = false;  // the top of a mount
    mode_t mode = 0;
};

// The mount of the entry open at `fd` by the mount table: its ID (from
// /proc/self/fdinfo), and whether the entry is its top (the mount that
// /proc/self/mountinfo, read by libmount, has last at the entry's path is
// that one). `out` stays as it is where /proc cannot tell.
void place_by_mount_table(int fd, Place& out) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::uint64_t mount = 0;
    for (std::string line; std::getline(info, line);) {
        if (line.starts_with("mnt_id:")) mount = std::strtoull(line.c_str() + 7, nullptr, 10);
    }
    if (mount == 0) return;
    out.mount = mount;
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return;
    path.resize(static_cast<std::size_t>(n));
    libmnt_table* table = ::mnt_new_table_from_file("/proc/self/mountinfo");
    if (table == nullptr) return;
    libmnt_fs* at = ::mnt_table_find_target(table, path.c_str(), MNT_ITER_BACKWARD);
    out.mount_root = at != nullptr && ::mnt_fs_get_id(at) >= 0 && static_cast<std::uint64_t>(::mnt_fs_get_id(at)) == mount;
    ::mnt_unref_table(table);
}

// The place of `name` in `fd` (AT_FDCWD: a path; "" with AT_EMPTY_PATH: `fd`
// itself), a link not followed (unless `flags` says otherwise), an automount
// point not triggered; the mount as the kernel tells it, else (or where
// `by_table`) as the mount table does. 0 or an errno.
constexpr int kLinkItself = AT_SYMLINK_NOFOLLOW;
int place_of(int fd, const char* name, int flags, Place& out, bool by_table = false) {
    struct statx st {};
    if (::statx(fd, name, flags | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID, &st) != 0)
        return errno;
    out.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    out.ino = st.stx_ino;
    out.mode = st.stx_mode;
    out.mount = 0;
    out.mount_root = false;
    if (!by_table && (st.stx_mask & STATX_MNT_ID) != 0 && (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        out.mount = st.stx_mnt_id;
        out.mount_root = (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    } else if ((flags & AT_EMPTY_PATH) != 0 && *name == '\0') {
        place_by_mount_table(fd, out);
    } else {
        const Descriptor opened(::openat(fd, name, O_PATH | O_CLOEXEC | ((flags & kLinkItself) != 0 ? O_NOFOLLOW : 0)));
        if (opened.get() >= 0) place_by_mount_table(opened.get(), out);
    }
    return 0;
}

// Whether `entry`, reached from a folder of the mount `walked`, is a mount
// point: the top of a mount, or in another mount than the folder. Only where
// the mount cannot be told is a device other than the folder's taken for one.
bool is_mount_point(const Place& entry, const Place& walked) {
    if (entry.mount_root) return true;
    if (entry.mount != 0 && walked.mount != 0) return entry.mount != walked.mount;
    return entry.dev != walked.dev;
}

Error at_mount_point(const fs::path& path, bool remove) {
    return fail(utf8_lossy(path.string()) +
                (remove ? " 是挂载点，其中的内容不会被删除" : " 是挂载点，其中的内容不会被更改"));
}

// What a walk does with the tree: only looks, makes its folders owner
// accessible, or removes it.
enum class Walk { look, make_accessible, remove };

// Not an errno: a mount point that the walk's check found.
constexpr int kMountPoint = -1;

// Gives the folder `name` in `fd` (AT_FDCWD: a path) owner read, write and
// search permission, so that what an archive made read-only can be listed,
// moved and removed by the user who extracted it. 0 or an errno.
int make_owner_accessible(int fd, const char* name, const Place& place) {
    if (!S_ISDIR(place.mode) || (place.mode & S_IRWXU) == S_IRWXU) return 0;
    return ::fchmodat(fd, name, (place.mode & 07777) | S_IRWXU, 0) == 0 ? 0 : errno;
}

// A mount point that the check finds: kMountPoint.
int check_mount(const Place& entry, const Place& walked) { return is_mount_point(entry, walked) ? kMountPoint : 0; }

// Opens the folder `name` in `fd` (AT_FDCWD: a path) as `into` and gives its
// place, where it is no mount point against `walked` (it may have been mounted
// on since it was looked at). 0, kMountPoint or an errno.
int open_folder(int fd, const char* name, const Place& walked, Descriptor& into, Place& place) {
    into = Descriptor(::openat(fd, name, kOpenFolder));
    if (into.get() < 0) return errno;
    if (const int error = place_of(into.get(), "", AT_EMPTY_PATH, place)) return error;
    return check_mount(place, walked);
}

// Walks the tree at `root`, links not followed, never leaving the mount that
// `root` lies in: unless it only looks, every folder is made owner accessible
// before it is opened and, with Walk::remove, everything goes, `root` last. A
// mount point (`root` itself, a folder or a file in it) is neither entered nor
// changed: it stays, with the folders above it, the rest goes on, and the walk
// fails in the end with the first one's path, which it gives in `*first_kept`
// (where asked; a walk that only looks stops there and does not fail). One is
// met where the check finds it, where a folder's open reaches another mount
// and where the kernel refuses a step with EBUSY and the entry is a mount
// point by the same rule then (a folder mounted on since it was checked, or a
// file with another mounted on it); an EBUSY at an entry that is none (a file
// still open over a network file system) fails the walk at once with its
// path, `*busy` set where given. Depth costs nothing: a
// folder is listed whole and closed before the walk goes on, the walk climbs
// back through "..", so at most three descriptors are open at once and no path
// is longer than one name; what it keeps is the names of the folders still to
// visit above, so memory follows the size of the tree.
Result<void> walk_tree(const fs::path& root, Walk walk, std::optional<fs::path>* first_kept_out, bool* busy) {
    const bool remove = walk == Walk::remove, look = walk == Walk::look;
    if (first_kept_out != nullptr) first_kept_out->reset();
    if (busy != nullptr) *busy = false;
    Place top;
    if (const int error = place_of(AT_FDCWD, root.c_str(), kLinkItself, top)) {
        if ((remove || look) && error == ENOENT) return {};
        return fail(os_error_text(error));
    }
    // The root against the folder it is in (reached as the root's path reaches
    // it, links followed), which lies in another mount where the root is a
    // mount point.
    const fs::path named = root.has_filename() ? root : root.parent_path();
    const fs::path container = named.has_parent_path() ? named.parent_path() : fs::path(".");
    Place above;
    if (const int error = place_of(AT_FDCWD, container.c_str(), 0, above)) return fail(os_error_text(error));

    struct Level {
        dev_t dev;
        ino_t ino;
        std::string name;                  // in the folder above
        std::vector<std::string> folders;  // still to visit
        bool keeps = false;                // holds a mount point, so it stays
    };
    std::vector<Level> levels;
    Descriptor folder;  // the deepest level's
    std::optional<fs::path> first_kept;
    // The path of `name` in the deepest level (of that level itself for ""),
    // for a text.
    auto path_of = [&](const std::string& name) {
        fs::path path = root;
        for (std::size_t i = 1; i < levels.size(); ++i) path /= levels[i].name;
        return name.empty() ? path : path / name;
    };
    // Whether `name` in the deepest level ("": the root) is a mount point now.
    auto mounted_now = [&](const std::string& name) {
        Place entry;
        if (name.empty()) return place_of(AT_FDCWD, root.c_str(), kLinkItself, entry) == 0 && is_mount_point(entry, above);
        return place_of(folder.get(), name.c_str(), kLinkItself, entry) == 0 && is_mount_point(entry, top);
    };
    // What a step on `name` in the deepest level ("": the root) came to: 0,
    // kMountPoint (found by the check), EBUSY (the kernel's refusal: a mount
    // point where the rule says so now, mounted on since the check or a file
    // with another mounted on it) or another errno, which fails the walk. The
    // one place where a mount point is met: it is recorded, the level it is in
    // stays, and the walk moves on past it.
    enum class Step { done, at_mount_point };
    auto settle = [&](int error, const std::string& name) -> Result<Step> {
        if (error == 0) return Step::done;
        if (error == EBUSY && !mounted_now(name)) {
            if (busy != nullptr) *busy = true;
            return fail(utf8_lossy(path_of(name).string()) + "：" + os_error_text(error));
        }
        if (error != EBUSY && error != kMountPoint) return fail(os_error_text(error));
        if (!levels.empty()) levels.back().keeps = true;
        if (!first_kept) first_kept = path_of(name);
        return Step::at_mount_point;
    };
    auto outcome = [&]() -> Result<void> {
        if (!first_kept) return {};
        if (first_kept_out != nullptr) *first_kept_out = first_kept;
        if (look) return {};
        return at_mount_point(*first_kept, remove);
    };
    // Lists the open folder as the deepest level: the folders in it are made
    // owner accessible and kept to visit, the rest is removed.
    auto enter = [&](std::string name) -> Result<void> {
        struct stat here {};
        if (::fstat(folder.get(), &here) != 0) return os_failure();
        auto listing = list_folder(folder.get());
        if (!listing) return std::move(listing).take_error();
        levels.push_back({here.st_dev, here.st_ino, std::move(name), {}});
        for (auto& sub : listing->folders) {
            Place place;
            int error = place_of(folder.get(), sub.c_str(), kLinkItself, place);
            if (error == 0) error = check_mount(place, top);
            if (error == 0 && !look) error = make_owner_accessible(folder.get(), sub.c_str(), place);
            auto looked = settle(error, sub);
            if (!looked) return std::move(looked).take_error();
            if (*looked == Step::done) levels.back().folders.push_back(std::move(sub));
        }
        if (look) {
            for (const auto& other : listing->others) {
                Place place;
                int error = place_of(folder.get(), other.c_str(), kLinkItself, place);
                if (error == 0) error = check_mount(place, top);
                if (auto looked = settle(error == ENOENT ? 0 : error, other); !looked) return std::move(looked).take_error();
            }
        }
        if (!remove) return {};
        for (const auto& other : listing->others) {
            const bool gone = ::unlinkat(folder.get(), other.c_str(), 0) == 0 || errno == ENOENT;
            if (auto removed = settle(gone ? 0 : errno, other); !removed) return std::move(removed).take_error();
        }
        return {};
    };

    // The root: a file goes; a folder is made owner accessible, opened and,
    // where it is still the one looked at, entered.
    const bool root_is_folder = S_ISDIR(top.mode);
    Place opened;
    int error = check_mount(top, above);
    if (error == 0 && !root_is_folder && remove && ::unlink(root.c_str()) != 0) error = errno;
    if (error == 0 && root_is_folder && !look) error = make_owner_accessible(AT_FDCWD, root.c_str(), top);
    if (error == 0 && root_is_folder) error = open_folder(AT_FDCWD, root.c_str(), above, folder, opened);
    auto at_root = settle(error, "");
    if (!at_root) return std::move(at_root).take_error();
    if (*at_root == Step::at_mount_point || !root_is_folder) return outcome();
    if (opened.dev != top.dev || opened.mount != top.mount || opened.ino != top.ino) {
        return fail("文件夹在处理过程中被移动了：" + utf8_lossy(root.string()));
    }
    if (auto listed = enter(""); !listed) return listed;
    while (!levels.empty() && !(look && first_kept)) {
        if (!levels.back().folders.empty()) {
            std::string name = std::move(levels.back().folders.back());
            levels.back().folders.pop_back();
            Descriptor child;
            Place place;
            auto at_child = settle(open_folder(folder.get(), name.c_str(), top, child, place), name);
            if (!at_child) return std::move(at_child).take_error();
            if (*at_child == Step::at_mount_point) continue;
            folder = std::move(child);
            if (auto listed = enter(std::move(name)); !listed) return listed;
            continue;
        }
        if (levels.size() == 1) break;
        Descriptor parent(::openat(folder.get(), "..", kOpenFolder));
        if (parent.get() < 0) return os_failure();
        struct stat st {};
        if (::fstat(parent.get(), &st) != 0) return os_failure();
        const Level& expected = levels[levels.size() - 2];
        if (st.st_dev != expected.dev || st.st_ino != expected.ino) {
            return fail("文件夹在处理过程中被移动了：" + utf8_lossy(root.string()));
        }
        folder = std::move(parent);
        Level done = std::move(levels.back());
        levels.pop_back();
        if (done.keeps) {
            levels.back().keeps = true;
        } else if (remove) {
            const bool gone = ::unlinkat(folder.get(), done.name.c_str(), AT_REMOVEDIR) == 0;
            if (auto removed = settle(gone ? 0 : errno, done.name); !removed) return std::move(removed).take_error();
        }
    }
    folder.reset();
    if (remove && !first_kept) {
        if (auto removed = settle(::rmdir(root.c_str()) == 0 ? 0 : errno, ""); !removed) {
            return std::move(removed).take_error();
        }
    }
    return outcome();
}

}  // namespace

Result<void> make_folders_owner_writable(const fs::path& dir) {
    return walk_tree(dir, Walk::make_accessible, nullptr, nullptr);
}

Result<void> remove_tree(const fs::path& path, Kept* kept) {
    std::optional<fs::path> mount_point;
    bool busy = false;
    auto removed = walk_tree(path, Walk::remove, &mount_point, &busy);
    if (kept != nullptr) *kept = busy ? Kept::busy_entry : mount_point ? Kept::mount_point : Kept::nothing;
    return removed;
}

Result<std::optional<fs::path>> find_mount_point(const fs::path& path) {
    std::optional<fs::path> found;
    if (auto looked = walk_tree(path, Walk::look, &found, nullptr); !looked) return std::move(looked).take_error();
    return found;
}

namespace {

bool is_mount_point_at(const fs::path& path, bool by_table) {
    Place entry, above;
    if (place_of(AT_FDCWD, path.c_str(), kLinkItself, entry, by_table) != 0) return false;
    const fs::path container = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (place_of(AT_FDCWD, container.c_str(), 0, above, by_table) != 0) return false;
    return is_mount_point(entry, above);
}

}  // namespace

bool is_mount_point(const fs::path& path) { return is_mount_point_at(path, false); }

bool is_mount_point_by_mount_table(const fs::path& path) { return is_mount_point_at(path, true); }

}  // namespace ambrel
