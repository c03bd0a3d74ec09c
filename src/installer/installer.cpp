// Download, check and installation of the Codex package.
#include "installer/installer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/download.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "common/tree.hpp"
#include "common/url.hpp"
#include "installer/zip_check.hpp"
#include "platform/known_folders.hpp"
#include "platform/package_handlers.hpp"

namespace ambrel {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kProgressStep = 1024 * 1024;

bool is_checksum_marker(const std::string& checksum) {
    return checksum == "mirror-direct" || checksum == "local-file";
}

void emit_progress(AppHandle& app, const char* phase, std::uint64_t downloaded,
                   std::optional<std::uint64_t> total) {
    app.emit(kCodexDownloadProgressEvent, codex_download_progress_to_json({phase, downloaded, total}));
}

void emit_verify_progress(AppHandle& app, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    emit_progress(app, "正在校验", downloaded, total);
}

std::string sanitize_file_name(std::string name) {
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20) c = '_';
        switch (c) {
            case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    return name;
}

// Streams the package into `target` through the common download path and checks
// it. A package that fails its check is removed; an earlier file of its name
// stays as it was.
Result<void> download_package(AppHandle& app, const MirrorToolPackage& record, const fs::path& target,
                              const InstallerOptions& options) {
    const bool unchecked = is_checksum_marker(record.checksum_sha256);
    if (unchecked) {
        // A package without a digest to check must at least come from a server
        // that proved who it is.
        const auto url = parse_url(record.package_url);
        if (url && url->scheme == "http") {
            return fail("下载 Codex 安装包失败：没有 SHA-256 校验值的安装包只能通过 https 下载。");
        }
    }
    download::Options download_options;
    download_options.client.timeout = options.download_timeout;
    download_options.client.extra_ca_file = options.extra_ca_file;
    download_options.client.https_only_redirects = unchecked;
    download_options.progress_step = kProgressStep;
    download_options.max_unsized_body = options.max_unsized_body;
    auto got = download::fetch(record.package_url, target, download_options,
                               [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
                                   emit_progress(app, "正在下载", downloaded, total);
                               });
    if (!got) {
        switch (got.step) {
            case download::Step::create: return fail("创建安装包文件失败：" + got.detail);
            case download::Step::client: return fail("创建下载请求失败：" + got.detail);
            case download::Step::request: return fail("下载 Codex 安装包失败：" + got.detail);
            case download::Step::status: return fail("安装包下载地址返回异常状态：" + got.detail);
            case download::Step::read: return fail("下载安装包失败：" + got.detail);
            case download::Step::write: break;
        }
        return fail("保存安装包失败：" + got.detail);
    }

    emit_verify_progress(app, got.file->size(), got.file->total());
    // Not committed, the file goes with `got`.
    if (!unchecked && got.file->sha256() != ascii_lower(record.checksum_sha256)) {
        return fail("安装包校验失败，请检查镜像文件是否完整。");
    }
    if (auto saved = got.file->commit(0644); !saved) return fail("保存安装包失败：" + saved.error());
    return {};
}

std::optional<fs::path> zip_install_dir() {
    const auto local = platform::local_app_data_dir();
    if (!local) return std::nullopt;
    return *local / "OpenAI" / "Codex";
}

std::string extractor_error(const std::string& name, const std::string& detail) {
    const std::string trimmed(trim(detail));
    if (trimmed.empty()) return "解压 Codex ZIP 包失败：" + name + " 未返回详细错误。";
    return "解压 Codex ZIP 包失败：" + name + "：" + trimmed;
}

// The most of an archive tool's output that is kept for the error text.
constexpr std::size_t kMaxToolOutput = 64 * 1024;

Error os_failure() { return fail(os_error_text(errno)); }

constexpr std::string_view kStagingPrefix = ".Codex-staging-";

// The folder beside the install folder that an installation works in: the
// extractors write to `files`, the merge keeps its journal in `journal` and,
// where the file system cannot swap two entries, what it replaces in
// `replaced`. Removed on every path, read-only folders in it included, unless
// it holds files that an undo still needs; what a failed removal leaves goes
// with the next install.
struct Staging {
    fs::path path;
    ~Staging() {
        if (!path.empty()) (void)remove_tree(path);
    }
    fs::path files() const { return path / "files"; }
    fs::path replaced() const { return path / "replaced"; }
    fs::path journal() const { return path / "journal"; }
    // Left for the next install, which finishes the undo.
    void keep() { path.clear(); }
    // Empties `files` for the next extractor.
    Result<void> clear() const {
        if (auto removed = remove_tree(files()); !removed) return removed;
        if (::mkdir(files().c_str(), 0700) != 0) return os_failure();
        return {};
    }
};

// While it is held, no other install works beside the install folder: an
// advisory lock on a file there, taken within `wait`, released when the
// descriptor closes (also when the program dies); no child inherits it. The
// lock holds on a descriptor open for reading only as well, so a lock file
// that cannot be written (made read-only, or another user's) serves too.
// Anything but a regular file at its name fails, without being waited on.
Result<Descriptor> lock_install_folder(const fs::path& file, std::chrono::milliseconds wait) {
    Descriptor lock(open_lock_file(file));
    if (lock.get() < 0) return fail("锁定 Codex 安装目录失败：" + lock_file_error_text(file, errno));
    if (const int error = lock_within(lock.get(), wait)) {
        if (error == EWOULDBLOCK) return fail("另一个 Codex 安装正在进行，请等它结束后再试。");
        return fail("锁定 Codex 安装目录失败：" + os_error_text(error));
    }
    return lock;
}

// Under the lock no other install holds a staging folder: any that is there
// was left by an install that ended early (killed, or its removal failed).
Result<void> remove_left_staging(const fs::path& parent) {
    Descriptor folder(::open(parent.c_str(), kOpenFolder));
    if (folder.get() < 0) return fail("清理上次安装留下的临时文件夹失败：" + os_error_text(errno));
    auto listing = list_folder(folder.get());
    if (!listing) return fail("清理上次安装留下的临时文件夹失败：" + listing.error());
    for (const auto* names : {&listing->folders, &listing->others}) {
        for (const auto& name : *names) {
            if (!name.starts_with(kStagingPrefix)) continue;
            const fs::path left = parent / name;
            if (auto removed = remove_tree(left); !removed) {
                return fail("清理上次安装留下的临时文件夹 " + utf8_lossy(left.string()) + " 失败：" + removed.error());
            }
        }
    }
    return {};
}

Result<void> restore_interrupted_merge(const fs::path& parent, const fs::path& install);

// The install folder, with the lock beside it held.
struct HeldInstallFolder {
    fs::path dir;
    Descriptor lock;
};

// Taken before a package is downloaded or a ZIP package checked, and held to
// the end of the install: another install waits here, before its download, so
// no install replaces a package in the cache under the check and the
// extractors of another, however the two packages' URLs name them. For a ZIP
// install (`tidy`) what an install that ended early left beside the install
// folder is dealt with first: an interrupted merge undone, staging folders removed.
Result<HeldInstallFolder> hold_install_folder(const InstallerOptions& options, bool tidy) {
    const auto dir = zip_install_dir();
    if (!dir) return fail("无法定位本地 Codex 安装目录。");
    const fs::path parent = dir->parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("创建 Codex 安装目录失败：" + os_error_text(ec.value()));
    auto lock = lock_install_folder(parent / ".Codex.lock", options.install_lock_wait);
    if (!lock) return std::move(lock).take_error();
    if (tidy) {
        if (auto restored = restore_interrupted_merge(parent, *dir); !restored) return std::move(restored).take_error();
        if (auto swept = remove_left_staging(parent); !swept) return std::move(swept).take_error();
    }
    return HeldInstallFolder{*dir, std::move(*lock)};
}

bool says_disk_full(const std::string& text) { return text.find(std::strerror(ENOSPC)) != std::string::npos; }

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folders that a merge goes into, by number in the order gone into (0 is
// the top): each one recorded as the folder above it and its name, so that a
// merge and its journal keep one name per folder whatever the depth.
struct Folder {
    std::uint64_t above;
    std::string name;
};

// "a/b/" for a folder, "" for the top.
std::string folder_path(const std::vector<Folder>& folders, std::uint64_t folder) {
    std::vector<const std::string*> names;
    for (; folder != 0; folder = folders[folder].above) names.push_back(&folders[folder].name);
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) out += **it + "/";
    return out;
}

// Walks a staged tree and the install folder side by side, the names of each
// staged folder in sorted order, so that a merge runs in one order
// everywhere; it goes down only where asked. The two current paths grow and
// shrink by one name; what it keeps is the names of the folders on the way
// down and one record (folder above, name) per folder gone into, so memory
// follows the size of the tree, never its depth squared.
class SideBySide {
public:
    SideBySide(const fs::path& from, const fs::path& to) : from_root_(from.string()), to_root_(to.string()) {}

    Result<void> start() {
        from_ = from_root_;
        to_ = to_root_;
        folders_.assign(1, {0, ""});
        levels_.clear();
        return list(0);
    }
    // Moves to the next entry; false at the end.
    bool next() {
        while (!levels_.empty()) {
            Level& top = levels_.back();
            if (top.next < top.names.size()) {
                name_ = top.names[top.next++];
                return true;
            }
            from_.resize(top.from_length);
            to_.resize(top.to_length);
            levels_.pop_back();
        }
        return false;
    }
    // Goes into the current entry, a folder on both sides.
    Result<void> descend() {
        folders_.push_back({levels_.back().folder, name_});
        from_ += "/" + name_;
        to_ += "/" + name_;
        return list(folders_.size() - 1);
    }
    const std::string& name() const { return name_; }
    // The names of the folder that the walk is in, sorted.
    const std::vector<std::string>& names() const { return levels_.back().names; }
    // The two paths of `name` in the folder that the walk is in.
    std::string source_in(const std::string& name) const { return from_ + "/" + name; }
    std::string target_in(const std::string& name) const { return to_ + "/" + name; }
    // The folder gone into last: the one above it, and its name.
    std::pair<std::uint64_t, const std::string*> entered() const {
        return {folders_.back().above, &folders_.back().name};
    }
    std::string source() const { return from_ + "/" + name_; }
    std::string target() const { return to_ + "/" + name_; }
    // The current entry's path inside the install.
    std::string inside() const { return folder_path(folders_, levels_.back().folder) + name_; }
    std::size_t folder() const { return levels_.back().folder; }

private:
    struct Level {
        std::vector<std::string> names;
        std::size_t next = 0;
        std::size_t folder = 0;
        std::size_t from_length = 0, to_length = 0;  // of the paths above it
    };

    Result<void> list(std::size_t folder) {
        Descriptor dir(::open(from_.c_str(), kOpenFolder));
        if (dir.get() < 0) return os_failure();
        auto listing = list_folder(dir.get());
        if (!listing) return std::move(listing).take_error();
        Level level;
        level.names = std::move(listing->folders);
        level.names.insert(level.names.end(), std::make_move_iterator(listing->others.begin()),
                           std::make_move_iterator(listing->others.end()));
        std::sort(level.names.begin(), level.names.end());
        level.folder = folder;
        level.from_length = folder == 0 ? from_.size() : from_.size() - folders_[folder].name.size() - 1;
        level.to_length = folder == 0 ? to_.size() : to_.size() - folders_[folder].name.size() - 1;
        levels_.push_back(std::move(level));
        return {};
    }
    std::string from_root_, to_root_;
    std::string from_, to_, name_;
    std::vector<Folder> folders_;
    std::vector<Level> levels_;
};

// Before anything moves: an existing folder of the install is never replaced
// by a file or a link of the package.
Result<void> check_merge(const fs::path& from, const fs::path& to) {
    SideBySide walk(from, to);
    if (auto started = walk.start(); !started) return started;
    while (walk.next()) {
        if (!is_folder(walk.target())) continue;
        if (!is_folder(walk.source())) {
            return fail("安装目录中的 " + utf8_lossy(walk.inside()) + " 是文件夹，不能换成 ZIP 包中的文件或链接。");
        }
        if (auto went = walk.descend(); !went) return went;
    }
    return {};
}

// What a merge does, step by step, so that a merge that ends part way, also
// when the program is killed, can be undone: a journal in the staging folder.
// Each record is written and synced before its step runs; the undo reads it
// backwards and tells by the entries' inode numbers whether a step happened.
// Folders are recorded once each, when the merge goes into them, and a step
// names its folder by number, so the journal follows the size of the tree.
// A record is its length, its bytes and its length again: it reads in both
// directions, and a record cut short by a kill ends the journal.
namespace journal {

constexpr std::string_view kMagic = "ambrel-codex-merge-1";

enum Kind : char {
    kHead = 'H',
    kFolder = 'F',    // entered: `folder` the one above, `name`
    kIn = 'I',        // the package's entry `b` moved in where nothing stood
    kOut = 'O',       // the install's entry `a` moved out into the staged tree
    kSwap = 'X',      // the package's entry `b` takes the place of the install's `a`
    kComplete = 'C',  // every step done and synced: never undone
};

// An entry as the file system knows it. The inode number alone is not enough:
// a file removed and made again at once often gets the number back, so where
// the file system keeps it, the time the inode was made (in nanoseconds) tells
// the two apart.
struct Identity {
    std::uint64_t dev = 0, ino = 0, born = 0;
    bool operator==(const Identity&) const = default;
};

struct Record {
    char kind = 0;
    std::uint64_t folder = 0;
    Identity a, b;
    std::uint64_t n = 0;  // a swap's number, which names its place in `replaced`
    std::string name;
};

constexpr std::size_t kFixed = 1 + 8 * sizeof(std::uint64_t);
constexpr std::size_t kMaxPayload = kFixed + PATH_MAX;

void put(std::string& out, std::uint64_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }

void encode(const Record& r, std::string& out) {
    const auto length = static_cast<std::uint32_t>(kFixed + r.name.size());
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    out.push_back(r.kind);
    for (const std::uint64_t v : {r.folder, r.a.dev, r.a.ino, r.a.born, r.b.dev, r.b.ino, r.b.born, r.n}) put(out, v);
    out += r.name;
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
}

std::optional<Record> decode(const std::string& payload) {
    if (payload.size() < kFixed) return std::nullopt;
    Record r;
    r.kind = payload[0];
    std::uint64_t v[8];
    std::memcpy(v, payload.data() + 1, sizeof v);
    r.folder = v[0];
    r.a = {v[1], v[2], v[3]};
    r.b = {v[4], v[5], v[6]};
    r.n = v[7];
    r.name = payload.substr(kFixed);
    switch (r.kind) {
        case kHead: case kFolder: case kIn: case kOut: case kSwap: case kComplete: return r;
        default: return std::nullopt;
    }
}

// The entry at `path` itself (a link is not followed); its type through `mode`.
std::optional<Identity> identity(const std::string& path, mode_t* mode = nullptr) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0) {
        return std::nullopt;
    }
    if (mode) *mode = st.stx_mode;
    const std::uint64_t born = (st.stx_mask & STATX_BTIME) != 0
                                   ? static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1'000'000'000u + st.stx_btime.tv_nsec
                                   : 0;
    return Identity{::makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, born};
}

bool is(const std::string& path, const Identity& id) { return identity(path) == id; }

class Writer {
public:
    // Creates the journal and makes it last: synced, and so is its folder's entry.
    Result<void> create(const fs::path& file) {
        fd_ = Descriptor(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_.get() < 0) return os_failure();
        add({kHead, 0, {}, {}, 0, std::string(kMagic)});
        if (auto written = write(true); !written) return written;
        for (const fs::path& folder : {file.parent_path(), file.parent_path().parent_path()}) {
            Descriptor dir(::open(folder.c_str(), kOpenFolder));
            if (dir.get() < 0 || ::fsync(dir.get()) != 0) return os_failure();
        }
        return {};
    }
    void add(const Record& r) { encode(r, pending_); }
    // Writes what was added; with `sync`, it is on the disk before this returns.
    Result<void> write(bool sync) {
        for (std::size_t done = 0; done < pending_.size();) {
            const ssize_t n = ::write(fd_.get(), pending_.data() + done, pending_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return os_failure();
            done += static_cast<std::size_t>(n);
            size_ += static_cast<std::uint64_t>(n);
        }
        pending_.clear();
        if (sync && ::fdatasync(fd_.get()) != 0) return os_failure();
        return {};
    }
    // The mark that the merge is complete, once every step has been made
    // lasting. A mark that fails to reach the disk fails the merge and is taken
    // out again, so that the next install finishes an undo that a kill cuts short.
    Result<void> complete() {
        const std::uint64_t before = size_;
        add({kComplete, 0, {}, {}, 0, {}});
        auto written = write(true);
        if (!written) (void)::ftruncate(fd_.get(), static_cast<off_t>(before));
        return written;
    }
    void close() { fd_.reset(); }

private:
    Descriptor fd_;
    std::string pending_;
    std::uint64_t size_ = 0;  // written so far
};

// Reads a journal: forwards once to find where its whole records end, its
// folders and whether it is complete, then its steps backwards.
class Reader {
public:
    explicit Reader(Descriptor fd) : fd_(std::move(fd)) {}

    Result<void> scan() {
        folders_.assign(1, {0, ""});
        std::uint64_t at = 0;
        for (;;) {
            Record r;
            auto read = read_at(at, r);
            if (!read) return std::move(read).take_error();
            if (*read == 0) break;
            if (at == 0 && (r.kind != kHead || r.name != kMagic)) break;
            if (at != 0 && r.kind == kHead) break;
            if (r.kind == kFolder) {
                if (r.folder >= folders_.size()) break;
                folders_.push_back({r.folder, std::move(r.name)});
            }
            if (r.kind == kComplete) complete_ = true;
            at += *read;
        }
        end_ = at;
        return {};
    }
    bool complete() const { return complete_; }
    // The step before the last one read; false at the start.
    Result<bool> previous(Record& out) {
        while (end_ > 0) {
            std::uint32_t length = 0;
            if (!pread_exact(&length, sizeof length, end_ - sizeof length)) return os_failure();
            if (std::uint64_t{length} + 2 * sizeof length > end_) return fail("日志记录不完整");
            end_ -= length + 2 * sizeof length;
            auto read = read_at(end_, out);
            if (!read) return std::move(read).take_error();
            if (*read == 0) return fail("日志记录不完整");
            if (out.kind == kIn || out.kind == kOut || out.kind == kSwap) {
                if (out.folder >= folders_.size()) return fail("日志记录不完整");
                return true;
            }
        }
        return false;
    }
    // "a/b/name" for an entry of a recorded folder.
    std::string relative(std::uint64_t folder, const std::string& name) const {
        return folder_path(folders_, folder) + name;
    }

private:
    // Reads `size` bytes at `offset`; false at the end of the file, with errno 0.
    bool pread_exact(void* buffer, std::size_t size, std::uint64_t offset) {
        auto* bytes = static_cast<char*>(buffer);
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::pread(fd_.get(), bytes + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = 0;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The record at `offset` and its size in the file; 0: none whole there.
    Result<std::uint64_t> read_at(std::uint64_t offset, Record& out) {
        std::uint32_t length = 0, again = 0;
        errno = 0;
        if (!pread_exact(&length, sizeof length, offset)) return end_of_file();
        if (length < kFixed || length > kMaxPayload) return std::uint64_t{0};
        std::string payload(length, '\0');
        if (!pread_exact(payload.data(), length, offset + sizeof length) ||
            !pread_exact(&again, sizeof again, offset + sizeof length + length)) {
            return end_of_file();
        }
        auto r = decode(payload);
        if (again != length || !r) return std::uint64_t{0};
        out = std::move(*r);
        return std::uint64_t{length} + 2 * sizeof length;
    }
    static Result<std::uint64_t> end_of_file() {
        if (errno != 0) return os_failure();
        return std::uint64_t{0};
    }

    Descriptor fd_;
    std::vector<Folder> folders_;
    std::uint64_t end_ = 0;
    bool complete_ = false;
};

}  // namespace journal

bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Moves `from` to `to`, where nothing may stand.
Result<void> move_entry(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (!unsupported(errno)) return os_failure();
    // A file system without the flag: nothing stands there under the lock.
    struct stat there {};
    if (::lstat(to.c_str(), &there) == 0) return fail(os_error_text(EEXIST));
    if (errno != ENOENT) return os_failure();
    if (::renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) return os_failure();
    return {};
}

// Swaps two entries in one step; errno tells why it could not.
bool exchange(const std::string& a, const std::string& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Puts the entry at `from` where `to` is, whatever stands there, in one step
// where the file system can swap the two; else a file or link at `to` is
// replaced in one step, and only a folder there is first moved to `park`.
Result<void> put_in_place(const std::string& from, const std::string& to, const std::string& park) {
    struct stat there {};
    if (::lstat(to.c_str(), &there) != 0) {
        if (errno != ENOENT) return os_failure();
        return move_entry(from, to);
    }
    if (exchange(from, to)) return {};
    if (!unsupported(errno)) return os_failure();
    if (!S_ISDIR(there.st_mode)) {
        if (::renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) return os_failure();
        return {};
    }
    if (auto parked = move_entry(to, park); !parked) return parked;
    return move_entry(from, to);
}

Error changed(const std::string& inside) {
    return fail("安装目录中的 " + utf8_lossy(inside) + " 已不是这次安装放入的");
}

// Undoes the steps of the merge recorded in the staging folder `staging` into
// `install`, last first, each only where it happened; a merge marked complete
// is left as it is, unless the merge failed when it wrote that mark. A step
// undone is seen as not done, so an undo that ends part way can run again.
Result<void> undo_merge(const fs::path& staging, const fs::path& install, bool even_if_marked_complete = false) {
    const fs::path file = staging / "journal";
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return {};  // no step began
        return fail("读取 " + utf8_lossy(file.string()) + " 失败：" + os_error_text(errno));
    }
    journal::Reader reader(std::move(fd));
    if (auto scanned = reader.scan(); !scanned) {
        return fail("读取 " + utf8_lossy(file.string()) + " 失败：" + scanned.error());
    }
    if (reader.complete() && !even_if_marked_complete) return {};
    const std::string files = (staging / "files").string(), replaced = (staging / "replaced").string();
    const std::string to = install.string();
    journal::Record r;
    for (;;) {
        auto more = reader.previous(r);
        if (!more) return fail("读取 " + utf8_lossy(file.string()) + " 失败：" + more.error());
        if (!*more) break;
        const std::string inside = reader.relative(r.folder, r.name);
        const std::string target = to + "/" + inside, staged = files + "/" + inside;
        const std::string saved = replaced + "/" + std::to_string(r.n);
        Result<void> done;
        if (r.kind == journal::kSwap) {
            if (journal::is(target, r.a)) continue;
            const std::string* from = journal::is(staged, r.a) ? &staged : journal::is(saved, r.a) ? &saved : nullptr;
            if (!from) return fail("找不到 " + utf8_lossy(inside) + " 原有的文件");
            // Where the earlier entry went first, nothing stands in its place.
            if (!journal::is(target, r.b) && journal::identity(target)) return changed(inside);
            done = put_in_place(*from, target, saved + "-new");
        } else if (r.kind == journal::kIn) {
            if (journal::is(staged, r.b)) continue;
            if (!journal::is(target, r.b)) return changed(inside);
            done = move_entry(target, staged);
        } else {
            if (journal::is(target, r.a)) continue;
            if (!journal::is(staged, r.a)) return fail("找不到 " + utf8_lossy(inside) + " 原有的文件");
            done = move_entry(staged, target);
        }
        if (!done) return fail("恢复 " + utf8_lossy(inside) + " 失败：" + done.error());
    }
    return {};
}

// Moves everything in a staged tree into the install folder, merging folders
// with folders; what the package brings takes the place of a file or link
// that was there in one step (the two swap, so the earlier one is kept in
// the staged tree), and `bin` ends up holding the package's entries only (the
// others are moved into the staged tree too), so that the executable found
// there is the package's. Nothing is followed through a link. Every step is
// in the journal before it runs; a merge that ends part way is undone from
// it, now or, after a kill, by the next install.
class Merge {
public:
    Merge(const Staging& staging, const fs::path& to)
        : walk_(staging.files(), to), journal_path_(staging.journal()), replaced_(staging.replaced().string()) {}

    Result<void> run() {
        if (auto created = journal_.create(journal_path_); !created) return created;
        if (auto started = walk_.start(); !started) return started;
        if (auto settled = settle(false); !settled) return settled;
        while (walk_.next()) {
            if (!is_folder(walk_.target()) || !is_folder(walk_.source())) continue;  // moved already
            const bool bin = walk_.folder() == 0 && walk_.name() == "bin";
            if (auto went = walk_.descend(); !went) return went;
            const auto [above, name] = walk_.entered();
            journal_.add({journal::kFolder, above, {}, {}, 0, *name});
            if (auto settled = settle(bin); !settled) return settled;
        }
        return journal_.complete();
    }

    // Puts the install folder back as it was after run() failed, also where
    // the mark of completion could not be taken out again; the journal goes
    // once it is done with, so that nothing runs it again.
    Result<void> undo(const Staging& staging, const fs::path& to) {
        journal_.close();
        if (auto undone = undo_merge(staging.path, to, true); !undone) return undone;
        if (::unlink(journal_path_.c_str()) != 0 && errno != ENOENT) return os_failure();
        return {};
    }

private:
    struct Step {
        journal::Kind kind;
        std::string name;
        journal::Identity a, b;
        std::uint64_t n = 0;
    };

    // The steps of the folder that the walk has gone into: recorded, synced,
    // then done. Folders on both sides are gone into later.
    Result<void> settle(bool bin) {
        std::vector<Step> steps;
        for (const std::string& name : walk_.names()) {
            const std::string source = walk_.source_in(name), target = walk_.target_in(name);
            const auto b = journal::identity(source);
            if (!b) return os_failure();
            mode_t type = 0;
            const auto present = journal::identity(target, &type);
            if (!present) {
                if (errno != ENOENT) return os_failure();
                steps.push_back({journal::kIn, name, {}, *b});
            } else if (S_ISDIR(type)) {
                if (!is_folder(source)) return fail("安装目录中的文件夹不能换成文件或链接。");
            } else {
                steps.push_back({journal::kSwap, name, *present, *b, swaps_++});
            }
        }
        if (bin) {
            Descriptor dir(::open(walk_.target_in("").c_str(), kOpenFolder));
            if (dir.get() < 0) return os_failure();
            auto listing = list_folder(dir.get());
            if (!listing) return std::move(listing).take_error();
            for (const auto* names : {&listing->folders, &listing->others}) {
                for (const auto& name : *names) {
                    if (std::binary_search(walk_.names().begin(), walk_.names().end(), name)) continue;
                    const auto a = journal::identity(walk_.target_in(name));
                    if (!a) return os_failure();
                    steps.push_back({journal::kOut, name, *a, {}});
                }
            }
        }
        for (const Step& step : steps) journal_.add({step.kind, walk_.folder(), step.a, step.b, step.n, step.name});
        if (auto written = journal_.write(!steps.empty()); !written) return written;
        for (const Step& step : steps) {
            const std::string source = walk_.source_in(step.name), target = walk_.target_in(step.name);
            Result<void> done;
            switch (step.kind) {
                case journal::kIn: done = move_entry(source, target); break;
                case journal::kOut: done = move_entry(target, source); break;
                default: done = swap(source, target, replaced_ + "/" + std::to_string(step.n)); break;
            }
            if (!done) return done;
        }
        // The steps last before the merge can be marked complete.
        if (!steps.empty()) {
            for (const std::string& folder : {walk_.source_in(""), walk_.target_in("")}) {
                Descriptor dir(::open(folder.c_str(), kOpenFolder));
                if (dir.get() < 0 || ::fsync(dir.get()) != 0) return os_failure();
            }
        }
        return {};
    }

    // The package's entry at `source` takes the place of the file or link at
    // `target`, which goes to `source`. Where the file system cannot swap, a
    // hard link at `saved` keeps the earlier entry while the new one replaces
    // it in one step; where that cannot be made either (or the new entry is a
    // folder), the earlier entry moves to `saved` first.
    static Result<void> swap(const std::string& source, const std::string& target, const std::string& saved) {
        if (exchange(source, target)) return {};
        if (!unsupported(errno)) return os_failure();
        if (!is_folder(source) && ::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, saved.c_str(), 0) == 0) {
            if (::renameat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str()) != 0) return os_failure();
            return {};
        }
        if (auto kept = move_entry(target, saved); !kept) return kept;
        return move_entry(source, target);
    }

    SideBySide walk_;
    fs::path journal_path_;
    std::string replaced_;
    journal::Writer journal_;
    std::uint64_t swaps_ = 0;
};

// Under the lock, before the sweep: a merge that a killed install left part
// way is undone, so that the install folder is the earlier install again and
// the sweep removes only what no undo needs. A staging folder whose undo
// fails stays, and so does every other: the install fails with the reason.
Result<void> restore_interrupted_merge(const fs::path& parent, const fs::path& install) {
    Descriptor folder(::open(parent.c_str(), kOpenFolder));
    if (folder.get() < 0) return fail("恢复上次中断的 Codex 安装失败：" + os_error_text(errno));
    auto listing = list_folder(folder.get());
    if (!listing) return fail("恢复上次中断的 Codex 安装失败：" + listing.error());
    for (const auto& name : listing->folders) {
        if (!name.starts_with(kStagingPrefix)) continue;
        const fs::path left = parent / name;
        // The journal goes once it is done with, so that nothing runs it again.
        auto undone = undo_merge(left, install);
        if (undone && ::unlink((left / "journal").c_str()) != 0 && errno != ENOENT) undone = os_failure();
        if (!undone) {
            return fail("恢复上次中断的 Codex 安装失败：" + undone.error() + "。原有文件保留在 " +
                        utf8_lossy(left.string()) + " 中，处理后请重试。");
        }
    }
    return {};
}

// Opens `relative` below the folder `root` without ever leaving it: a link is
// followed only where it resolves inside `root` by a relative path (an
// absolute link, or ".." above `root`, fails), since the tree is looked at
// either before it moves (the staging folder) or where it was moved to.
int open_beneath(int root, const std::string& relative, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EINTR && errno != EAGAIN) break;
    }
    if (errno != ENOSYS && errno != EPERM) return -1;
    // Without openat2 (kernels before 5.6, or a filter that forbids it) no
    // link is followed at all.
    int dir = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    std::size_t start = 0;
    while (dir >= 0) {
        const std::size_t slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const bool last = slash == std::string::npos;
        const int next = part == ".." ? -1
                                      : ::openat(dir, part.c_str(),
                                                 (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        if (last) return next;
        dir = next;
        start = slash + 1;
    }
    return -1;
}

// The executable rule: "bin", then any one entry of it, then the executable
// name, taken in listing order; the first that can run counts: a regular file
// with the owner's execute bit, reached without leaving `install_dir` (links
// resolve inside it, see open_beneath).
std::optional<fs::path> find_codex_exe_in(const fs::path& install_dir) {
    const int root = ::open(install_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return std::nullopt;
    const int bin = open_beneath(root, "bin", O_RDONLY | O_DIRECTORY);
    DIR* listing = bin >= 0 ? ::fdopendir(bin) : nullptr;
    if (!listing) {
        if (bin >= 0) ::close(bin);
        ::close(root);
        return std::nullopt;
    }
    std::optional<fs::path> found;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const int fd = open_beneath(root, "bin/" + name + "/" + platform::kCodexExecutableName, O_PATH);
        if (fd < 0) continue;
        struct stat st {};
        const bool runnable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
        ::close(fd);
        if (runnable) {
            found = install_dir / "bin" / name / platform::kCodexExecutableName;
            break;
        }
    }
    ::closedir(listing);
    ::close(root);
    return found;
}

// Installs a ZIP package into the install folder that `held` holds.
Result<void> install_zip(const fs::path& package, const HeldInstallFolder& held, const InstallerOptions& options) {
    const fs::path* const dir = &held.dir;
    // A link in its place would carry every later install somewhere else.
    if (const auto st = path_status(*dir, Links::NoFollow); st && S_ISLNK(st->st_mode)) {
        return fail("创建 Codex 安装目录失败：" + utf8_lossy(dir->string()) + " 是符号链接，已拒绝使用。");
    }
    std::error_code ec;
    // An absolute path, so that a package named "-" or "-x" is never read as an option.
    const fs::path zip = fs::absolute(package, ec);
    // Neither extractor ever sees a package that the scan refuses. Every
    // entry is reached by its full path, at the longest in the staging folder.
    const fs::path parent = dir->parent_path();
    std::string pattern = (parent / (std::string(kStagingPrefix) + "XXXXXX")).string();
    if (auto checked = check_zip_entries(zip, fs::path(pattern) / "files"); !checked) {
        return fail("Codex ZIP 包未通过检查，已拒绝安装：" + checked.error());
    }
    if (::mkdtemp(pattern.data()) == nullptr) return fail("创建 Codex 安装目录失败：" + os_error_text(errno));
    Staging staging{pattern};
    for (const auto& folder : {staging.files(), staging.replaced()}) {
        if (::mkdir(folder.c_str(), 0700) != 0) return fail("创建 Codex 安装目录失败：" + os_error_text(errno));
    }

    const std::string tool = options.zip_tool.empty() ? platform::package::kZipToolProgram : options.zip_tool;
    // UTF-8 names in any locale.
    platform::package::CaptureOptions capture;
    capture.env = {{"LC_ALL", "C.UTF-8"}};
    capture.max_bytes = kMaxToolOutput;
    // The tool takes no format option when it extracts: it detects the format
    // itself. First it reads the package without writing (every entry left
    // out, only the summary printed), and it extracts only a package that it
    // reads as an unfiltered ZIP, as the scan did.
    auto run = platform::package::run_captured(tool, {"-t", "-vvv", "--exclude", "*", "-f", zip.string()}, capture);
    std::string tool_detail;
    if (run && run->success) {
        const std::string summary(trim(utf8_lossy(run->out)));
        if (!summary.starts_with("Archive Format: ZIP") || !summary.ends_with(",  Compression: none")) {
            tool_detail = "它把安装包读作另一种格式（" + summary + "），未用它解压";
            run->success = false;
        } else {
            // Restores neither owners nor permission bits.
            run = platform::package::run_captured(
                tool, {"-x", "--no-same-owner", "--no-same-permissions", "-f", zip.string(), "-C", staging.files().string()},
                capture);
        }
    }
    if (!run || !run->success) {
        if (tool_detail.empty()) tool_detail = run ? process_output_text(run->out, run->err) : run.error();
        if (run && (run->out_cut || run->err_cut)) {
            tool_detail += " ……（输出超过 " + std::to_string(kMaxToolOutput) + " 字节，其余部分已省略）";
        }
        // Another extractor cannot help on a full disk.
        if (says_disk_full(tool_detail)) return fail(extractor_error(tool, tool_detail));
        if (auto cleared = staging.clear(); !cleared) {
            return fail(extractor_error(tool, tool_detail) + "\n" +
                        extractor_error(platform::package::kInProcessZipExtractorName,
                                        "清空临时文件夹失败：" + cleared.error()));
        }
        auto fallback = platform::package::extract_zip_in_process(zip, staging.files());
        if (!fallback) {
            return fail(extractor_error(tool, tool_detail) + "\n" +
                        extractor_error(platform::package::kInProcessZipExtractorName, fallback.error()));
        }
    }

    // Nothing of the install folder changes unless the package holds the
    // executable and every move is allowed.
    if (auto writable = make_folders_owner_writable(staging.files()); !writable) {
        return fail("安装 Codex 文件失败：" + writable.error());
    }
    if (!find_codex_exe_in(staging.files())) {
        return fail(std::string("ZIP 包已解压，但没有找到 ") + platform::kCodexExecutableName + "。");
    }
    if (auto checked = check_merge(staging.files(), *dir); !checked) return fail("安装 Codex 文件失败：" + checked.error());
    const bool created = ::mkdir(dir->c_str(), 0777) == 0;
    if (!created) {
        const int error = errno;
        if (error != EEXIST) return fail("创建 Codex 安装目录失败：" + os_error_text(error));
        // Also a link put there since the check above: nothing is merged through it.
        if (!is_folder(*dir)) return fail("创建 Codex 安装目录失败：" + os_error_text(ENOTDIR));
    }
    Merge merge(staging, *dir);
    if (auto merged = merge.run(); !merged) {
        std::string error = "安装 Codex 文件失败：" + merged.error();
        if (auto undone = merge.undo(staging, *dir); !undone) {
            error += "（未能完全恢复原有文件：" + undone.error() + "。原有文件保留在 " +
                     utf8_lossy(staging.path.string()) + " 中，下次安装时会先恢复它们）";
            staging.keep();
        } else if (created) {
            ::rmdir(dir->c_str());
        }
        return fail(error);
    }
    return {};
}

bool has_zip_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return is_valid_utf8(ext) && ascii_iequals(ext, "zip");
}

}  // namespace

std::string process_output_text(std::string_view out, std::string_view err) {
    const std::string err_text = utf8_lossy(err);
    const std::string_view err_trimmed = trim(err_text);
    if (!err_trimmed.empty()) return std::string(err_trimmed);
    const std::string out_text = utf8_lossy(out);
    return std::string(trim(out_text));
}

Result<void> verify_package_checksum(const std::string& expected, const fs::path& path) {
    if (is_checksum_marker(expected)) return {};
    auto digest = sha256_file(path);
    if (!digest) return fail("读取安装包失败：" + digest.error());
    if (*digest != ascii_lower(expected)) return fail("安装包校验失败，请检查镜像文件是否完整。");
    return {};
}

std::string codex_package_file_name(const MirrorToolPackage& package) {
    if (ascii_iequals(package.package_url, kDefaultMirrorPackageUrl)) return "codex-latest-windows-x64.msix";
    const std::string fallback =
        sanitize_file_name("codex-" + package.version + "-" + package.platform + ".exe");
    if (auto url = parse_url(package.package_url); url && !url->opaque_path && !url->path.empty()) {
        const std::string& segment = url->path.back();
        if (segment.find('.') != std::string::npos && !trim(segment).empty()) {
            std::string name = sanitize_file_name(segment);
            if (name != "." && name != "..") return name;
        }
    }
    return fallback;
}

std::optional<fs::path> find_installed_codex_exe() {
    const auto dir = zip_install_dir();
    if (!dir) return std::nullopt;
    return find_codex_exe_in(*dir);
}

Result<InstallStatus> download_and_open_codex(AppHandle& app, const std::string& base_url) {
    return download_and_open_codex(app, base_url, InstallerOptions{});
}

Result<InstallStatus> download_and_open_codex(AppHandle& app, const std::string& base_url,
                                              const InstallerOptions& options) {
    ManifestSource source = ManifestSource::typed;
    auto manifest = read_mirror_manifest(base_url, options, source);
    if (!manifest) return std::move(manifest).take_error();

    const MirrorToolPackage* record = nullptr;
    for (const auto& tool : manifest->tools) {
        if (tool.tool_id == "codex" && tool.platform == "windows-x64") {
            record = &tool;
            break;
        }
    }
    if (!record) return fail("镜像清单中没有 Codex Windows 安装包。");
    // A mirror on the network names packages to download, never a file of this machine.
    if (source == ManifestSource::network && !check_web_url(record->package_url).accepted()) {
        return fail("镜像清单中的安装包地址无效：网络镜像只能提供 http(s) 下载地址。");
    }
    emit_progress(app, "准备下载", 0, std::nullopt);

    fs::path package;
    const bool local =
        source == ManifestSource::typed && !record->package_url.empty() && path_exists(record->package_url);
    if (local) {
        package = record->package_url;  // a local package: used where it lies, never checked
    } else {
        const auto local_data = platform::local_app_data_dir();
        if (!local_data) return fail("无法定位下载缓存目录。");
        const fs::path cache = *local_data / "tessaly" / "downloads";
        std::error_code ec;
        fs::create_directories(cache, ec);
        if (ec) return fail("创建下载缓存目录失败：" + os_error_text(ec.value()));
        package = cache / codex_package_file_name(*record);
    }
    const bool zip = ascii_iends_with(record->package_url, ".zip") || has_zip_extension(package);
    // A ZIP install, and any download into the package cache, holds the
    // install folder from before its download to its end: a second install
    // waits for it here, and no download replaces a package that a ZIP install
    // reads (a package is a ZIP by its URL or by its name, so one that is not
    // can come under a ZIP's name).
    std::optional<HeldInstallFolder> held;
    if (zip || !local) {
        auto taken = hold_install_folder(options, zip);
        if (!taken) return std::move(taken).take_error();
        held.emplace(std::move(*taken));
    }
    if (!local) {
        auto downloaded = download_package(app, *record, package, options);
        if (!downloaded) return std::move(downloaded).take_error();
    }

    emit_progress(app, "正在安装", 0, std::nullopt);
    if (zip) {
        auto installed = install_zip(package, *held, options);
        if (!installed) return std::move(installed).take_error();
    } else {
        auto opened = platform::package::open_with_default_handler(package);
        if (!opened) return fail("打开安装程序失败：" + opened.error());
    }
    emit_progress(app, "安装完成", 0, std::nullopt);

    InstallStatus status;
    status.installed = false;
    status.available_version = record->version;
    status.message = "已下载 Codex " + record->version + " 并打开安装程序，请按安装向导完成安装。";
    return status;
}

}  // namespace ambrel
