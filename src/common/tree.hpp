// Folder trees, walked without following links, never leaving the mount that
// their path lies in, and at any depth:
// - a link in the tree is dealt with as itself, never as what it names;
// - a mount point (the path itself, a folder or a file in the tree, a bind
//   mount of the same file system included) is neither entered nor changed,
//   whether the walk's check finds it or it is mounted after the check (the
//   walk's open reaches another mount, or the kernel refuses a step there with
//   EBUSY where the entry is a mount point by the same rule then). A mount
//   point is told by the mount table (statx's mount ID and mount root, or
//   /proc's table where the kernel gives neither), never by a device of its
//   own: a btrfs subvolume is none, and a walk goes into it like into any
//   folder. What is not below one is still dealt with, then the walk fails with the first
//   one's path: "<path> 是挂载点，其中的内容不会被删除" (or "…不会被更改");
// - an EBUSY at an entry that is no mount point (a file still open over a
//   network file system) fails the walk at once: "<path>：<the system's text>";
// - a folder is listed whole and closed before the walk goes on, and the walk
//   climbs back through "..", so at most three descriptors are open at once,
//   no path is longer than one name and memory follows the size of the tree.
// Other error texts are "文件夹在处理过程中被移动了：<path>" (a folder of the
// tree moved while the walk was in it) or the operating system's text followed
// by " (os error N)".
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace ambrel {

// A descriptor, closed when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// How a folder of a walked tree is opened: never through a link.
inline constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the open folder `fd`, its folders (links not followed) apart
// from the rest; "." and ".." left out.
struct FolderListing {
    std::vector<std::string> folders, others;
};
Result<FolderListing> list_folder(int fd);

// Gives every folder of the tree at `dir` (itself included) owner read, write
// and search permission, so that what an archive or a user made read-only can
// be moved and removed by its owner.
Result<void> make_folders_owner_writable(const std::filesystem::path& dir);

// What a removal that failed left because it had to: a mount point, or an
// entry that the kernel would not remove while it is in use (busy, and no
// mount point).
enum class Kept { nothing, mount_point, busy_entry };

// Removes what stands at `path`, a folder with all it holds (read-only folders
// of its owner included; a link in it is removed, never what it names).
// Nothing there is no failure. A mount point stays with the folders above it;
// `*kept`, where given, tells whether that, or a busy entry, is why it failed.
Result<void> remove_tree(const std::filesystem::path& path, Kept* kept = nullptr);

// The first mount point met at `path` or below it (the path itself, a folder
// or a file in its tree; links not followed), by the walks' rule; none where
// there is none or nothing stands at `path`. Nothing is changed; a folder that
// cannot be opened or listed fails with the system's text.
Result<std::optional<std::filesystem::path>> find_mount_point(const std::filesystem::path& path);

// Whether the entry at `path` (a link not followed) is a mount point, by the
// walks' own rule: against the folder it lies in. False where either cannot be
// looked at.
bool is_mount_point(const std::filesystem::path& path);

// The same, told by the mount table (/proc/self/fdinfo and
// /proc/self/mountinfo) even where the kernel's statx tells the mount: the
// rule that kernels before Linux 5.8 get.
bool is_mount_point_by_mount_table(const std::filesystem::path& path);

}  // namespace ambrel
