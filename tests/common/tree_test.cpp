// Mount points as the folder walks tell them: by the mount table, never by a
// device of their own.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/tree.hpp"
#include "private_mounts.hpp"

namespace fs = std::filesystem;

namespace {

// In a private mount namespace: tmpfs mounts (one with a blank in its name,
// which the mount table writes escaped), bind mounts of a folder, of a file
// and of a btrfs subvolume, a link to a mount point, and a btrfs file system
// with a subvolume and what it holds. A subvolume has a device of its own and
// is no mount point, by the kernel's word (statx) and by the mount table's
// (/proc, as kernels before Linux 5.8 have it) alike. Told by the device, the
// subvolume was a mount point.
TEST(MountPoints, TheMountTableTellsThemNotTheDevice) {
    if (!private_mounts::available()) GTEST_SKIP() << "cannot make mounts here (root and unshare -m needed)";
    std::string pattern = (fs::temp_directory_path() / "ambrel-mounts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    const fs::path image = root / "btrfs.img";
    std::ofstream(image).close();
    fs::resize_file(image, 256 * 1024 * 1024);
    const struct {
        const char* path;
        bool mount_point;
    } cases[] = {
        {"plain", false},
        {"tmpfs", true},
        {"with blank", true},
        {"bound", true},
        {"file-bound", true},
        {"link", false},
        {"btrfs", true},
        {"btrfs/subvolume", false},
        {"btrfs/subvolume/folder", false},
        {"btrfs/subvolume/file", false},
        {"btrfs/bound-subvolume", true},
    };
    const std::string setup = R"SH(set -e
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
cd "$ROOT"
mkfs.btrfs -q -f btrfs.img 2> /dev/null
mkdir plain tmpfs "with blank" bound btrfs
mount -t tmpfs tmpfs tmpfs
mount -t tmpfs tmpfs "with blank"
mount --bind plain bound
: > file-bound
: > other
mount --bind other file-bound
ln -s tmpfs link
mount -o loop btrfs.img btrfs
btrfs -q subvolume create btrfs/subvolume
mkdir btrfs/subvolume/folder btrfs/bound-subvolume
: > btrfs/subvolume/file
btrfs -q subvolume create btrfs/other
mount --bind btrfs/other btrfs/bound-subvolume
)SH";
    const fs::path results = root / "results";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
        ::setenv("ROOT", root.c_str(), 1);
        if (std::system(setup.c_str()) != 0) ::_exit(3);
        std::ofstream out(results);
        for (const auto& c : cases) {
            out << ambrel::is_mount_point(root / c.path) << ambrel::is_mount_point_by_mount_table(root / c.path) << "\n";
        }
        out.close();
        ::_exit(out ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::ifstream in(results);
    std::stringstream told;
    told << in.rdbuf();
    std::error_code ec;
    fs::remove_all(root, ec);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot make a btrfs file system here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::istringstream lines(told.str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        const std::string expected = c.mount_point ? "11" : "00";
        EXPECT_EQ(line, expected) << "statx's word, then the mount table's";
    }
}

}  // namespace
