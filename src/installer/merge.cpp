// The merge of a staged tree into the install folder, its journal, and its
// undo: after a failed merge at once, after a killed one by the next install.
#include "installer/merge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/tree.hpp"
#include "installer/entries.hpp"

namespace ambrel {

namespace fs = std::filesystem;

namespace {

// The names in the folder at `path` (see list_folder); a failure names it.
Result<FolderListing> list_folder_at(const std::string& path) {
    Descriptor dir(::open(path.c_str(), kOpenFolder));
    if (dir.get() < 0) return os_failure_at(path);
    auto listing = list_folder(dir.get());
    if (!listing) return failure_at(path, listing.error());
    return listing;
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
    // The two paths of the folder that the walk is in.
    const std::string& source_folder() const { return from_; }
    const std::string& target_folder() const { return to_; }
    // The current entry's path inside the install, and that of `name` in the
    // folder that the walk is in.
    std::string inside() const { return inside_in(name_); }
    std::string inside_in(const std::string& name) const { return folder_path(folders_, levels_.back().folder) + name; }
    std::size_t folder() const { return levels_.back().folder; }

private:
    struct Level {
        std::vector<std::string> names;
        std::size_t next = 0;
        std::size_t folder = 0;
        std::size_t from_length = 0, to_length = 0;  // of the paths above it
    };

    Result<void> list(std::size_t folder) {
        auto listing = list_folder_at(from_);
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

// What a merge does, step by step, so that a merge that ends part way, also
// when the program is killed, can be undone: a journal in the staging folder.
// Each record is written and synced before its step runs; the undo reads it
// backwards and tells by the entries' inode numbers whether a step happened.
// Folders are recorded once each, when the merge goes into them, and a step
// names its folder by number, so the journal follows the size of the tree.
// A record is its length, its bytes and its length again: it reads in both
// directions. Only a record cut short at the very end of the file (a kill
// while it was written, before its step could run) ends the journal; a
// journal that this build cannot read whole is not undone at all.
namespace journal {

// The head's format name and version. The version goes up whenever a
// record's layout or meaning changes: a journal of another version is never
// read as this one.
constexpr std::string_view kFormat = "ambrel-codex-merge";
constexpr std::uint64_t kVersion = 3;

// The kinds of record; what each one's fields hold is told at Record.
enum Kind : char {
    kHead = 'H',      // the first record, naming the format
    kFolder = 'F',    // a folder that the merge goes into
    kIn = 'I',        // the package's entry moved in where nothing stood
    kOut = 'O',       // the install's entry moved out into the staged tree
    kSwap = 'X',      // the package's entry takes the place of the install's
    kInside = 'N',    // an entry below a folder that the step before it moves in
    kComplete = 'C',  // every step done and synced: never undone
};

// An entry as the file system knows it. The inode number alone is not enough:
// a file removed and made again at once often gets the number back. Where the
// file system keeps it, the time the inode was made tells the two apart; many
// keep none (ext2 and ext3, ext4 with 128-byte inodes, network file systems).
// So a file (anything but a folder) is also told by what a rename keeps and a
// write changes, its size and modification time: a file written since, made
// anew at the name or edited in place, is not the one recorded. A folder's
// size and time change with what it holds, so a folder is told by its number
// and birth time only. Times in nanoseconds, 0 where there is none.
struct Identity {
    std::uint64_t dev = 0, ino = 0, born = 0;
    std::uint64_t type = 0;                // the S_IFMT bits of its mode
    std::uint64_t size = 0, modified = 0;  // 0 for a folder
    bool operator==(const Identity&) const = default;
    // The same inode, whatever was written to it since.
    bool same_inode(const Identity& other) const {
        return dev == other.dev && ino == other.ino && born == other.born && type == other.type;
    }
};

// One record of the journal. Its fields, by kind (a field not named is 0 or
// empty):
// - kHead: `name` the format's name, `n` its version.
// - kFolder: `folder` the number of the folder it lies in, `name` its name.
//   Folders are numbered in the order recorded: 0 the install folder itself,
//   then the k-th kFolder record's folder is k.
// - kIn, kOut, kSwap: a step on the entry `name` of the folder numbered
//   `folder`. `a` the install's entry there before the step (kOut, kSwap),
//   `b` the package's entry from the staged tree (kIn, kSwap), both as they
//   were before the step. A swap's `n` numbers it among the swaps: it names
//   the place in `replaced` where the install's entry is kept where the file
//   system cannot swap.
// - kInside: an entry below the folder `b` that the step before it (a kIn or
//   kSwap) moves in, each folder's record before those of what it holds.
//   `folder` here is the entry it lies in, counted within the step: 0 the
//   step's folder itself, k the k-th kInside record of the step. `name` its
//   name, `b` the entry itself.
// - kComplete: nothing.
struct Record {
    char kind = 0;
    std::uint64_t folder = 0;
    Identity a, b;
    std::uint64_t n = 0;
    std::string name;
};

constexpr std::size_t kFixed = 1 + 14 * sizeof(std::uint64_t);
constexpr std::size_t kMaxPayload = kFixed + PATH_MAX;

void put(std::string& out, std::uint64_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }

void encode(const Record& r, std::string& out) {
    const auto length = static_cast<std::uint32_t>(kFixed + r.name.size());
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    out.push_back(r.kind);
    put(out, r.folder);
    for (const Identity* id : {&r.a, &r.b}) {
        for (const std::uint64_t v : {id->dev, id->ino, id->born, id->type, id->size, id->modified}) put(out, v);
    }
    put(out, r.n);
    out += r.name;
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
}

// A record whose bytes are whole; none where its kind is unknown.
std::optional<Record> decode(const std::string& payload) {
    if (payload.size() < kFixed) return std::nullopt;
    Record r;
    r.kind = payload[0];
    std::uint64_t v[14];
    std::memcpy(v, payload.data() + 1, sizeof v);
    r.folder = v[0];
    r.a = {v[1], v[2], v[3], v[4], v[5], v[6]};
    r.b = {v[7], v[8], v[9], v[10], v[11], v[12]};
    r.n = v[13];
    r.name = payload.substr(kFixed);
    switch (r.kind) {
        case kHead: case kFolder: case kIn: case kOut: case kSwap: case kInside: case kComplete: return r;
        default: return std::nullopt;
    }
}

// The entry at `path` itself (a link is not followed); its type through `mode`.
std::optional<Identity> identity(const std::string& path, mode_t* mode = nullptr) {
    struct statx st {};
    constexpr unsigned kAsked = STATX_TYPE | STATX_INO | STATX_BTIME | STATX_SIZE | STATX_MTIME;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kAsked, &st) != 0) return std::nullopt;
    if (mode) *mode = st.stx_mode;
    auto nanoseconds = [](const statx_timestamp& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
    };
    Identity id;
    id.dev = ::makedev(st.stx_dev_major, st.stx_dev_minor);
    id.ino = st.stx_ino;
    id.born = (st.stx_mask & STATX_BTIME) != 0 ? nanoseconds(st.stx_btime) : 0;
    id.type = st.stx_mode & S_IFMT;
    if (!S_ISDIR(st.stx_mode)) {
        id.size = (st.stx_mask & STATX_SIZE) != 0 ? st.stx_size : 0;
        id.modified = (st.stx_mask & STATX_MTIME) != 0 ? nanoseconds(st.stx_mtime) : 0;
    }
    return id;
}

// Whether the entry at `path` is the one recorded as `id`: for the merge's own
// entries, which the undo takes back only as the merge left them.
bool is(const std::string& path, const Identity& id) { return identity(path) == id; }

// Whether the entry at `path` is the install's entry recorded as `id`, edited
// since or not: an entry that the install had is the user's to change.
bool is_earlier(const std::string& path, const Identity& id) {
    const auto now = identity(path);
    return now && now->same_inode(id);
}

class Writer {
public:
    // Creates the journal and makes it last: synced, and so is its folder's entry.
    Result<void> create(const fs::path& file) {
        path_ = file.string();
        fd_ = Descriptor(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_.get() < 0) return os_failure_at(path_);
        add({kHead, 0, {}, {}, kVersion, std::string(kFormat)});
        if (auto written = write(true); !written) return written;
        for (const fs::path& folder : {file.parent_path(), file.parent_path().parent_path()}) {
            Descriptor dir(::open(folder.c_str(), kOpenFolder));
            if (dir.get() < 0 || ::fsync(dir.get()) != 0) return os_failure_at(folder.string());
        }
        return {};
    }
    void add(const Record& r) { encode(r, pending_); }
    // Writes what was added; with `sync`, it is on the disk before this returns.
    Result<void> write(bool sync) {
        for (std::size_t done = 0; done < pending_.size();) {
            const ssize_t n = ::write(fd_.get(), pending_.data() + done, pending_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return os_failure_at(path_);
            done += static_cast<std::size_t>(n);
            size_ += static_cast<std::uint64_t>(n);
        }
        pending_.clear();
        if (sync && ::fdatasync(fd_.get()) != 0) return os_failure_at(path_);
        return {};
    }
    // The mark that the merge is complete, once every step has been made
    // lasting. A mark that fails to reach the disk fails the merge and is taken
    // out again, so that the next install finishes an undo that a kill cuts short.
    Result<void> complete() {
        const std::uint64_t before = size_;
        add({kComplete, 0, {}, {}, 0, {}});
        auto written = write(true);
        if (!written) {
            // Best effort: the failure reported is the write's.
            [[maybe_unused]] const int truncated = ::ftruncate(fd_.get(), static_cast<off_t>(before));
        }
        return written;
    }
    void close() { fd_.reset(); }

private:
    std::string path_;
    Descriptor fd_;
    std::string pending_;
    std::uint64_t size_ = 0;  // written so far
};

// Reads a journal: forwards once to see that every record can be read, to
// find where the whole records end, the folders, and whether it is complete;
// then its steps backwards.
class Reader {
public:
    explicit Reader(Descriptor fd) : fd_(std::move(fd)) {}

    // Fails, with the reason, for a journal that this build cannot read whole.
    Result<void> scan() {
        folders_.assign(1, {0, ""});
        std::uint64_t at = 0;
        // Below the folder that a step moves in: the entries on the way down
        // (0 that folder, k the k-th kInside record of the step), and the count.
        std::vector<std::uint64_t> chain;
        std::uint64_t inside = 0;
        for (;;) {
            Record r;
            auto read = read_at(at, r);
            if (!read) return std::move(read).take_error();
            if (*read == 0) break;
            if (at == 0) {
                if (r.kind != kHead || r.name != kFormat) return fail("开头不是本程序这一版本能读的安装日志");
                if (r.n != kVersion) {
                    return fail("安装日志的格式版本为 " + std::to_string(r.n) + "，本程序只认得版本 " +
                                std::to_string(kVersion));
                }
            } else if (complete_ || r.kind == kHead) {
                return unreadable(at);
            } else if (r.kind == kFolder) {
                if (r.folder >= folders_.size() || !one_name(r.name)) return unreadable(at);
                folders_.push_back({r.folder, std::move(r.name)});
                chain.clear();
            } else if (r.kind == kIn || r.kind == kOut || r.kind == kSwap) {
                if (r.folder >= folders_.size() || !one_name(r.name)) return unreadable(at);
                chain.clear();
                if (r.kind != kOut) chain.push_back(0);
                inside = 0;
            } else if (r.kind == kInside) {
                while (!chain.empty() && chain.back() != r.folder) chain.pop_back();
                if (chain.empty() || !one_name(r.name)) return unreadable(at);
                chain.push_back(++inside);
            } else {
                complete_ = true;
            }
            at += *read;
        }
        whole_ = at;
        end_ = at;
        return {};
    }
    bool complete() const { return complete_; }
    // Reads the steps from the last one again.
    void rewind() { end_ = whole_; }
    // The step before the last one read, and what it recorded below a folder
    // that it moves (in the order recorded); false at the start.
    Result<bool> previous(Record& out, std::vector<Record>& below) {
        below.clear();
        while (end_ > 0) {
            std::uint32_t length = 0;
            if (!pread_exact(&length, sizeof length, end_ - sizeof length)) return os_failure();
            if (std::uint64_t{length} + 2 * sizeof length > end_) return fail("日志记录不完整");
            end_ -= length + 2 * sizeof length;
            auto read = read_at(end_, out);
            if (!read) return std::move(read).take_error();
            if (*read == 0) return fail("日志记录不完整");
            if (out.kind == kInside) {
                below.push_back(std::move(out));
                continue;
            }
            if (out.kind == kIn || out.kind == kOut || out.kind == kSwap) {
                if (out.folder >= folders_.size()) return fail("日志记录不完整");
                std::reverse(below.begin(), below.end());
                return true;
            }
            below.clear();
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
    // The record at `offset` and its size in the file; 0 where the file ends
    // there or inside the record (cut short while it was written). A record
    // whose bytes are there but cannot be read fails.
    Result<std::uint64_t> read_at(std::uint64_t offset, Record& out) {
        std::uint32_t length = 0, again = 0;
        errno = 0;
        if (!pread_exact(&length, sizeof length, offset)) return end_of_file();
        if (length < kFixed || length > kMaxPayload) return unreadable(offset);
        std::string payload(length, '\0');
        if (!pread_exact(payload.data(), length, offset + sizeof length) ||
            !pread_exact(&again, sizeof again, offset + sizeof length + length)) {
            return end_of_file();
        }
        auto r = decode(payload);
        if (again != length || !r) return unreadable(offset);
        out = std::move(*r);
        return std::uint64_t{length} + 2 * sizeof length;
    }
    static Error unreadable(std::uint64_t offset) {
        return fail("第 " + std::to_string(offset) + " 字节处的记录无法识别");
    }
    // A name of one entry in a folder.
    static bool one_name(const std::string& name) {
        return !name.empty() && name != "." && name != ".." &&
               name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
    }
    static Result<std::uint64_t> end_of_file() {
        if (errno != 0) return os_failure();
        return std::uint64_t{0};
    }

    Descriptor fd_;
    std::vector<Folder> folders_;
    std::uint64_t whole_ = 0;  // where its whole records end
    std::uint64_t end_ = 0;    // where the last record read starts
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

// A folder that the merge moved into the install folder whole: the folder
// itself and every entry below it, as the journal recorded them before the
// move. The user may have saved entries in it since, in any folder of it: an
// undo takes back only the merge's own entries and leaves the others, and
// every folder that holds them, where they are.
class AddedFolder {
public:
    // The folder at `path` in the install, recorded as `self` with the records
    // `below`, as it is now: which of the merge's folders (each still in its
    // place) hold an entry that the merge did not put there.
    static Result<AddedFolder> look_at(std::string path, const journal::Identity& self,
                                       std::vector<journal::Record> below) {
        AddedFolder folder(std::move(path), self, std::move(below));
        if (auto looked = folder.look(); !looked) return std::move(looked).take_error();
        return folder;
    }

    // Whether the folder holds anything the merge did not put there, and the
    // first such entry's path below it ("/a/b").
    bool holds_others() const { return others_[0]; }
    const std::string& first_other() const { return first_other_; }

    // Moves the merge's entries to `staged`, the folder's place in the staged
    // tree. A folder that holds nothing else goes whole; one that holds others
    // stays, and only what the merge put in it goes, into a folder made in its
    // place in the staged tree. Run again after a kill, it goes on where it
    // stopped.
    Result<void> take_back(const std::string& staged) {
        const bool begun = path_status(staged, Links::NoFollow).has_value();
        if (!others_[0] && !begun) return move_entry(root_, staged);
        std::vector<bool> done(entries_.size(), false);  // gone, or not the merge's: nothing below it to do
        auto taken = each([&](std::size_t i, const std::string& path) -> Result<void> {
            if (i > 0 && done[entries_[i].above]) {
                done[i] = true;
                return {};
            }
            const std::string to = staged + path.substr(root_.size());
            if (i > 0 && !journal::is(path, entries_[i].id)) {
                done[i] = true;
                return {};
            }
            if (i > 0 && !others_[i]) {
                done[i] = true;
                return move_entry(path, to);
            }
            if (::mkdir(to.c_str(), 0700) != 0 && (errno != EEXIST || !is_folder(to))) return os_failure_at(to);
            return {};
        });
        if (!taken) return taken;
        // Emptied since the undo began: the merge's own folder goes too.
        if (!others_[0] && ::rmdir(root_.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
            return os_failure_at(root_);
        }
        return {};
    }

private:
    struct Entry {
        std::uint64_t above;  // the entry it lies in
        std::string name;
        journal::Identity id;
    };

    AddedFolder(std::string path, const journal::Identity& self, std::vector<journal::Record> below)
        : root_(std::move(path)) {
        entries_.push_back({0, {}, self});
        for (auto& r : below) entries_.push_back({r.folder, std::move(r.name), r.b});
    }

    // Marks each of the merge's folders that holds, now, an entry of another.
    Result<void> look() {
        const std::size_t n = entries_.size();
        others_.assign(n, false);
        std::vector<bool> in_place(n, false);
        std::map<std::pair<std::size_t, std::string_view>, std::size_t> named;
        for (std::size_t i = 1; i < n; ++i) named.emplace(std::pair{entries_[i].above, std::string_view(entries_[i].name)}, i);
        return each([&](std::size_t i, const std::string& path) -> Result<void> {
            mode_t type = 0;
            in_place[i] = (i == 0 || in_place[entries_[i].above]) && journal::identity(path, &type) == entries_[i].id;
            if (!in_place[i] || !S_ISDIR(type)) return {};
            auto listing = list_folder_at(path);
            if (!listing) return std::move(listing).take_error();
            for (const auto* names : {&listing->folders, &listing->others}) {
                for (const auto& name : *names) {
                    const auto found = named.find({i, std::string_view(name)});
                    if (found != named.end() && journal::is(path + "/" + name, entries_[found->second].id)) continue;
                    if (first_other_.empty()) first_other_ = path.substr(root_.size()) + "/" + name;
                    for (std::size_t k = i; !others_[k]; k = entries_[k].above) {
                        others_[k] = true;
                        if (k == 0) break;
                    }
                }
            }
            return {};
        });
    }

    // Calls `visit` with each entry and its path in the install, in the order
    // recorded (each folder's before what it holds); the path grows and
    // shrinks by one name.
    template <class Visit>
    Result<void> each(Visit&& visit) {
        std::vector<std::size_t> chain;    // the entries on the way down
        std::vector<std::size_t> lengths;  // the path's length above each of them
        std::string path = root_;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (i > 0) {
                while (!chain.empty() && chain.back() != entries_[i].above) {
                    chain.pop_back();
                    path.resize(lengths.back());
                    lengths.pop_back();
                }
                if (chain.empty()) return fail("日志记录不完整");
            }
            lengths.push_back(path.size());
            if (i > 0) path += "/" + entries_[i].name;
            chain.push_back(i);
            if (auto visited = visit(i, path); !visited) return visited;
        }
        return {};
    }

    std::string root_;
    std::vector<Entry> entries_;
    std::vector<bool> others_;
    std::string first_other_;
};

// Where the entry of a step lies: its path inside the install, and its full
// paths in the install, in the staged tree and (a swap's) in `replaced`.
struct StepPlaces {
    std::string inside, target, staged, saved;
};

// The failure of a move that undoes the step at `at`.
Result<void> restoring(const StepPlaces& at, Result<void> moved) {
    if (!moved) return fail("恢复 " + utf8_lossy(at.inside) + " 失败：" + moved.error());
    return moved;
}

Error earlier_entry_missing(const StepPlaces& at) {
    return fail("找不到 " + utf8_lossy(at.inside) + " 原有的文件");
}

// A swap is undone by putting the install's entry back, from the staged tree
// or from `replaced`, in place of the package's (or of nothing, where the
// earlier entry was moved aside first). A folder put in the place of a file
// goes back only while it holds nothing but what the merge put there.
Result<void> undo_swap(const journal::Record& r, const StepPlaces& at, std::vector<journal::Record> below, bool act) {
    if (journal::is_earlier(at.target, r.a)) return {};
    const std::string* from = journal::is_earlier(at.staged, r.a) ? &at.staged
                              : journal::is_earlier(at.saved, r.a) ? &at.saved
                                                                   : nullptr;
    if (!from) return earlier_entry_missing(at);
    const bool package_entry_there = journal::is(at.target, r.b);
    if (!package_entry_there && journal::identity(at.target)) return changed(at.inside);
    if (package_entry_there && is_folder(at.target)) {
        auto added = AddedFolder::look_at(at.target, r.b, std::move(below));
        if (!added) return restoring(at, std::move(added).take_error());
        if (added->holds_others()) {
            return fail("安装目录中的 " + utf8_lossy(at.inside + added->first_other()) + " 不是这次安装放入的");
        }
    }
    if (!act) return {};
    return restoring(at, put_in_place(*from, at.target, at.saved + "-new"));
}

// An entry moved in goes back to the staged tree; of a folder, only what the
// merge put there (see AddedFolder). One that is no longer there (the user
// deleted it, or put an entry of their own at its name) needs no taking back,
// and nothing of the earlier install waits for its place.
Result<void> undo_in(const journal::Record& r, const StepPlaces& at, std::vector<journal::Record> below, bool act) {
    if (journal::is(at.staged, r.b)) return {};
    if (!journal::is(at.target, r.b)) return {};
    if (!is_folder(at.target)) return act ? restoring(at, move_entry(at.target, at.staged)) : Result<void>{};
    auto added = AddedFolder::look_at(at.target, r.b, std::move(below));
    if (!added) return restoring(at, std::move(added).take_error());
    return act ? restoring(at, added->take_back(at.staged)) : Result<void>{};
}

// An entry moved out comes back from the staged tree.
Result<void> undo_out(const journal::Record& r, const StepPlaces& at, bool act) {
    if (journal::is_earlier(at.target, r.a)) return {};
    if (!journal::is_earlier(at.staged, r.a)) return earlier_entry_missing(at);
    return act ? restoring(at, move_entry(at.staged, at.target)) : Result<void>{};
}

// Undoes the steps of the merge recorded in the staging folder `staging` into
// `install`, last first, each only where it happened; a merge marked complete
// is left as it is, unless the merge failed when it wrote that mark. A step
// undone is seen as not done, so an undo that ends part way can run again.
// The journal is gone through twice: the first time only to see that every
// step can be undone, so that an undo that cannot be done moves nothing (the
// steps lie on entries apart from one another: undoing one changes nothing
// that another looks at); the second time to undo them.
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
    std::vector<journal::Record> below;
    for (const bool act : {false, true}) {
        reader.rewind();
        for (;;) {
            auto more = reader.previous(r, below);
            if (!more) return fail("读取 " + utf8_lossy(file.string()) + " 失败：" + more.error());
            if (!*more) break;
            StepPlaces at;
            at.inside = reader.relative(r.folder, r.name);
            at.target = to + "/" + at.inside;
            at.staged = files + "/" + at.inside;
            at.saved = replaced + "/" + std::to_string(r.n);
            Result<void> undone;
            switch (r.kind) {
                case journal::kSwap: undone = undo_swap(r, at, std::move(below), act); break;
                case journal::kIn: undone = undo_in(r, at, std::move(below), act); break;
                default: undone = undo_out(r, at, act); break;
            }
            if (!undone) return undone;
        }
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
    Merge(const fs::path& staging, const fs::path& to)
        : walk_(staging / "files", to), journal_path_(staging / "journal"), replaced_((staging / "replaced").string()) {}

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
    Result<void> undo(const fs::path& staging, const fs::path& to) {
        journal_.close();
        if (auto undone = undo_merge(staging, to, true); !undone) return undone;
        if (::unlink(journal_path_.c_str()) != 0 && errno != ENOENT) return os_failure_at(journal_path_.string());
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
            if (!b) return os_failure_at(source);
            mode_t type = 0;
            const auto present = journal::identity(target, &type);
            if (!present) {
                if (errno != ENOENT) return os_failure_at(target);
                steps.push_back({journal::kIn, name, {}, *b});
            } else if (S_ISDIR(type)) {
                if (!is_folder(source)) {
                    return fail("安装目录中的 " + utf8_lossy(walk_.inside_in(name)) + " 是文件夹，不能换成 ZIP 包中的文件或链接。");
                }
            } else {
                steps.push_back({journal::kSwap, name, *present, *b, swaps_++});
            }
        }
        if (bin) {
            const std::string& folder = walk_.target_folder();
            auto listing = list_folder_at(folder);
            if (!listing) return std::move(listing).take_error();
            for (const auto* names : {&listing->folders, &listing->others}) {
                for (const auto& name : *names) {
                    if (std::binary_search(walk_.names().begin(), walk_.names().end(), name)) continue;
                    const auto a = journal::identity(walk_.target_in(name));
                    if (!a) return os_failure_at(walk_.target_in(name));
                    steps.push_back({journal::kOut, name, *a, {}});
                }
            }
        }
        for (const Step& step : steps) {
            journal_.add({step.kind, walk_.folder(), step.a, step.b, step.n, step.name});
            const std::string source = walk_.source_in(step.name);
            if (step.kind != journal::kOut && is_folder(source)) {
                if (auto recorded = record_below(source); !recorded) return recorded;
            }
        }
        if (auto written = journal_.write(!steps.empty()); !written) return written;
        for (const Step& step : steps) {
            const std::string source = walk_.source_in(step.name), target = walk_.target_in(step.name);
            Result<void> done;
            switch (step.kind) {
                case journal::kIn: done = move_entry(source, target); break;
                case journal::kOut: done = move_entry(target, source); break;
                default: done = swap(source, target, replaced_ + "/" + std::to_string(step.n)); break;
            }
            if (!done) return step_failed(target, done);
        }
        // The steps last before the merge can be marked complete.
        if (!steps.empty()) {
            for (const std::string* folder : {&walk_.source_folder(), &walk_.target_folder()}) {
                Descriptor dir(::open(folder->c_str(), kOpenFolder));
                if (dir.get() < 0 || ::fsync(dir.get()) != 0) return os_failure_at(*folder);
            }
        }
        return {};
    }

    // A step that failed on the entry at `target` in the install: its path and
    // the reason. A mount point there is neither moved nor replaced.
    static Error step_failed(const std::string& target, const Result<void>& failed) {
        if (is_mount_point(target)) return fail(utf8_lossy(target) + " 是挂载点，不会被移动");
        return failure_at(target, failed.error());
    }

    // Every entry below the staged folder `folder`, before it moves: what the
    // undo may take back of it.
    Result<void> record_below(const std::string& folder) {
        SideBySide below(folder, folder);
        if (auto started = below.start(); !started) return started;
        std::vector<std::uint64_t> entry_of_folder{0};  // by the walk's folder number
        std::uint64_t count = 0;
        while (below.next()) {
            const auto id = journal::identity(below.source());
            if (!id) return os_failure_at(below.source());
            journal_.add({journal::kInside, entry_of_folder[below.folder()], {}, *id, 0, below.name()});
            ++count;
            if (is_folder(below.source())) {
                if (auto went = below.descend(); !went) return went;
                entry_of_folder.push_back(count);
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

}  // namespace

Result<void> merge_staged(const fs::path& staging, const fs::path& to, std::optional<std::string>& undo_failure) {
    Merge merge(staging, to);
    auto merged = merge.run();
    if (!merged) {
        if (auto undone = merge.undo(staging, to); !undone) undo_failure = undone.error();
    }
    return merged;
}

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

// Under the lock, before the sweep: a merge that a killed install left part
// way is undone, so that the install folder is the earlier install again and
// the sweep removes only what no undo needs. A staging folder whose undo
// fails stays, and so does every other: the install fails with the reason.
Result<void> restore_interrupted_merge(const fs::path& parent, const fs::path& install) {
    Descriptor folder(::open(parent.c_str(), kOpenFolder));
    if (folder.get() < 0) return fail("恢复上次中断的 Codex 安装失败：" + path_error_text(parent, errno));
    auto listing = list_folder(folder.get());
    if (!listing) return fail("恢复上次中断的 Codex 安装失败：" + listing.error());
    for (const auto& name : listing->folders) {
        if (!name.starts_with(kStagingPrefix)) continue;
        const fs::path left = parent / name;
        // The journal goes once it is done with, so that nothing runs it again.
        auto undone = undo_merge(left, install);
        if (undone && ::unlink((left / "journal").c_str()) != 0 && errno != ENOENT) {
            undone = os_failure_at((left / "journal").string());
        }
        if (!undone) {
            return fail("恢复上次中断的 Codex 安装失败：" + undone.error() + "。原有文件保留在 " +
                        utf8_lossy(left.string()) + " 中，处理后请重试。");
        }
    }
    return {};
}

}  // namespace ambrel
