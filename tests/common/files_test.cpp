/*
 * Exercises file handling against a real file system: atomic replacement, modes, sweeping of
 * leftover temporaries, link-aware status and hashing. Tests work in a scratch folder of their own
 * and read results back through plain streams and stat, not through the code under test. The
 * umask, the handling of a signal and the file-size limit belong to the whole process, so the mask
 * and the limit are put back before an assertion can leave the test.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>
#include <vector>

#include "common/files.hpp"

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ambrel-files-XXXXXX").string();
        // mkdtemp replaces the six X in place, so it needs a writable buffer; the pointer it
        // returns is into tmpl, and path takes a copy before tmpl goes away.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // Owner rights come back first, since a folder without them could not be emptied. Both
        // calls report through ec because an exception leaving a destructor would end the process.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
    // regular file compares equal to plain 0600.
    return st.st_mode & 07777;
}

}  // namespace

TEST(AtomicWrite, CreatesReplacesAndKeepsMode) {
    TempDir dir;
    const fs::path target = dir.path / "config.toml";
    ASSERT_TRUE(ambrel::write_file_atomic(target, "first\n", {0600, std::nullopt}));
    EXPECT_EQ(slurp(target), "first\n");
    EXPECT_EQ(mode_of(target), 0600u);

    ::chmod(target.c_str(), 0640);
    ASSERT_TRUE(ambrel::write_file_atomic(target, "second"));
    EXPECT_EQ(slurp(target), "second");
    EXPECT_EQ(mode_of(target), 0640u);  // an existing file keeps its mode

    // The 0644 is for a file that does not exist yet; the target does, so the forced mode decides.
    ASSERT_TRUE(ambrel::write_file_atomic(target, "third", {0644, 0600}));
    EXPECT_EQ(mode_of(target), 0600u);  // unless a mode is forced
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, ANewFileTakesItsModeThroughTheUmask) {
    TempDir dir;
    // The umask clears bits from the mode asked for: 0666 under 027 gives 0666 & ~027 = 0640, and
    // 0644 under 077 gives 0600.
    const struct {
        mode_t umask, new_file_mode;
        std::optional<mode_t> forced;
        mode_t expected;
    } cases[] = {
        {077, 0644, std::nullopt, 0600},
        {022, 0644, std::nullopt, 0644},
        {027, 0666, std::nullopt, 0640},
        {000, 0644, 0600, 0600},  // a forced mode is exact whatever the umask
        {077, 0644, 0640, 0640},
    };
    // The old mask can be learned only by setting another one.
    const mode_t saved = ::umask(022);
    int k = 0;
    for (const auto& c : cases) {
        const fs::path target = dir.path / ("file" + std::to_string(k++));
        ::umask(c.umask);
        // The result is held until the mask is restored, because ASSERT_TRUE returns from the test
        // on failure.
        const auto written = ambrel::write_file_atomic(target, "x", {c.new_file_mode, c.forced});
        ::umask(saved);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(mode_of(target), c.expected) << std::oct << c.umask << " " << c.new_file_mode;
    }
}

TEST(Temporaries, OnlyUnheldTemporariesOfTheNameAreSwept) {
    TempDir dir;
    // Just the first name fits: a leading dot, the right base name and six characters after the
    // dash. The others have three or seven characters, another base name or no dot.
    for (const char* name : {".auth.json.tmp-AbC123", ".auth.json.tmp-abc", ".auth.json.tmp-abcdefg",
                             ".config.toml.tmp-AbC123", "auth.json", "auth.json.tmp-AbC123"}) {
        std::ofstream(dir.path / name) << "sk-key";
    }
    // "folder" has six letters, so this name fits too, but a directory must stay.
    fs::create_directory(dir.path / ".auth.json.tmp-folder");
    auto held = ambrel::create_temporary_file(dir.path, "auth.json", 0600);
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(held->path.filename().string().starts_with(".auth.json.tmp-"));

    ambrel::remove_stale_temporaries(dir.path, "auth.json");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {".auth.json.tmp-abc", ".auth.json.tmp-abcdefg", ".auth.json.tmp-folder",
                                         ".config.toml.tmp-AbC123", "auth.json", "auth.json.tmp-AbC123",
                                         held->path.filename().string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);  // the one a live writer holds stays

    ::close(held->fd);
    // The same file that survived the first sweep goes now; closing the descriptor is what ended
    // the hold.
    ambrel::remove_stale_temporaries(dir.path, "auth.json");
    EXPECT_FALSE(fs::exists(held->path));
}

TEST(AtomicWrite, ReplacesASymlinkedTargetAtItsResolvedPath) {
    TempDir dir;
    fs::create_directory(dir.path / "real");
    const fs::path real = dir.path / "real" / "auth.json";
    std::ofstream(real) << "old";
    // A relative link target is resolved from the folder of the link, not from the working
    // directory.
    fs::create_symlink("real/auth.json", dir.path / "auth.json");
    ASSERT_TRUE(ambrel::write_file_atomic(dir.path / "auth.json", "new"));
    EXPECT_TRUE(fs::is_symlink(dir.path / "auth.json"));
    EXPECT_EQ(slurp(real), "new");
}

TEST(AtomicWrite, FailedWriteLeavesTheOldFileWhole) {
    // A file-size limit makes the write itself fail (as a full disk would), also for root.
    TempDir dir;
    const fs::path target = dir.path / "providers.json";
    std::ofstream(target) << "keep me";
    // By default this signal kills the process; when it is ignored, the write fails with EFBIG
    // instead.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_limit;
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // Copying the old limits leaves the hard limit as it was, so the soft one can be raised again
    // without privileges.
    struct rlimit small = old_limit;
    small.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = ambrel::write_file_atomic(target, "this text is longer than four bytes");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File too large (os error 27)");
    EXPECT_EQ(slurp(target), "keep me");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// Named with the folder that the file could not be made in.
TEST(AtomicWrite, MissingFolderIsAnOsError) {
    TempDir dir;
    auto r = ambrel::write_file_atomic(dir.path / "no" / "file", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (dir.path / "no").string() + ": No such file or directory (os error 2)");
}

TEST(PathStatus, FollowsLinksOnRequestAndRefusesANul) {
    TempDir dir;
    const fs::path file = dir.path / "file";
    std::ofstream(file) << "x";
    const fs::path dangling = dir.path / "dangling";
    fs::create_symlink(dir.path / "missing", dangling);
    using ambrel::Links;
    // A dangling link exists only when it is not followed. In the last two cases a C string would
    // end at the NUL and name the existing file or folder, so the answer must be false before the
    // path is cut short.
    const std::vector<std::tuple<fs::path, Links, bool>> cases = {
        {file, Links::Follow, true},
        {file, Links::NoFollow, true},
        {dir.path / "missing", Links::Follow, false},
        {dangling, Links::Follow, false},
        {dangling, Links::NoFollow, true},
        {fs::path(file.string() + std::string(1, '\0') + "tail"), Links::Follow, false},
        {fs::path(dir.path.string() + std::string(1, '\0')), Links::NoFollow, false},
    };
    for (const auto& [path, links, exists] : cases) {
        EXPECT_EQ(ambrel::path_exists(path, links), exists) << path;
    }
    const auto st = ambrel::path_status(dangling, Links::NoFollow);
    ASSERT_TRUE(st);
    EXPECT_TRUE(S_ISLNK(st->st_mode));
}

TEST(Sha256, FileAndStreamAgree) {
    TempDir dir;
    const fs::path p = dir.path / "pkg";
    // The size is 204807 bytes: three full 64 KiB blocks and 8199 bytes more, so the last read is
    // a partial one.
    std::string data(200 * 1024 + 7, 'x');  // spans several 64 KiB reads
    std::ofstream(p, std::ios::binary) << data;
    auto file = ambrel::sha256_file(p);
    ASSERT_TRUE(file);
    ambrel::Sha256 stream;
    stream.update(data.data(), data.size());
    EXPECT_EQ(*file, stream.hex_digest());

    std::ofstream(p, std::ios::binary | std::ios::trunc) << "abc";
    EXPECT_EQ(*ambrel::sha256_file(p), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(ambrel::sha256_file(dir.path / "missing"));
}
