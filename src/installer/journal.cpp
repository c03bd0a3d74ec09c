// The merge's journal: its records, their encoding, the writer and the reader.
#include "installer/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "common/text.hpp"
#include "installer/entries.hpp"

namespace ambrel::journal {

namespace {

// An identity as it lies in a record: six words, the first kept for the
// device number that earlier builds wrote there and that is never read.
constexpr std::size_t kIdentityWords = 6;
// The first word is written as 0 and `dev` is not stored at all, so a record read back names no
// device. That is why is_packages() and is_earlier() take the device as an argument of their own.
std::array<std::uint64_t, kIdentityWords> words_of(const Identity& id) {
    return {0, id.ino, id.born, id.type, id.size, id.modified};
}
// `w` must point at six words. Word 0 is skipped, and the rest must keep the order in which
// words_of() writes them.
Identity identity_of(const std::uint64_t* w) { return {w[1], w[2], w[3], w[4], w[5]}; }

// A record's fixed part: its kind, its folder, the two identities and its
// number; its name follows.
constexpr std::size_t kWords = 1 + 2 * kIdentityWords + 1;
// One byte of kind and 14 words of 8 bytes, so 113 bytes stand before the name.
constexpr std::size_t kFixed = sizeof(char) + kWords * sizeof(std::uint64_t);
// Widening a field of Record without changing the words would shift each offset that decode()
// relies on; this stops the build instead.
static_assert(kFixed == sizeof(Record::kind) + sizeof(Record::folder) + 2 * kIdentityWords * sizeof(std::uint64_t) +
                            sizeof(Record::number),
              "the fixed part is the kind and the words that encode() writes");
// With a PATH_MAX of 4096 this is 4209 bytes. The reader holds a length against it before it
// allocates anything.
constexpr std::size_t kMaxPayload = kFixed + PATH_MAX;

// The heads of the formats that earlier builds of this program wrote: a
// fixed part of 8 words, the head's name after it; the first named
// "ambrel-codex-merge-1" with no version, the second named kFormat with its
// version in the last word.
constexpr std::size_t kEarlierFixed = 1 + 8 * sizeof(std::uint64_t);
constexpr std::string_view kFirstFormat = "ambrel-codex-merge-1";

// Words go out in the machine's own byte order, and decode() copies them back the same way.
void put(std::string& out, std::uint64_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }

// A record lies in the file as length, payload, length. With the name "bin" the payload is 113 + 3
// = 116 bytes and the whole record 124.
void encode(const Record& r, std::string& out) {
    const auto length = static_cast<std::uint32_t>(kFixed + r.name.size());
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    out.push_back(r.kind);
    put(out, r.folder);
    for (const Identity* id : {&r.earlier, &r.package}) {
        for (const std::uint64_t v : words_of(*id)) put(out, v);
    }
    put(out, r.number);
    out += r.name;
    // The second length lets Reader::previous() step backwards from a record's end, and lets
    // read_at() tell a whole record from a torn one.
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
}

// A record whose bytes are whole; none where its kind is unknown.
std::optional<Record> decode(const std::string& payload) {
    if (payload.size() < kFixed) return std::nullopt;
    Record r;
    r.kind = payload[0];
    std::uint64_t v[kWords];
    // The words start at byte 1 of the payload and so are not aligned; copying them avoids reading
    // through a misaligned pointer.
    std::memcpy(v, payload.data() + 1, sizeof v);
    r.folder = v[0];
    // Of the 14 words, 0 is the folder, 1 to 6 the earlier identity, 7 to 12 the package's, and 13
    // the number.
    r.earlier = identity_of(v + 1);
    r.package = identity_of(v + 1 + kIdentityWords);
    r.number = v[kWords - 1];
    r.name = payload.substr(kFixed);
    switch (r.kind) {
        case kHead: case kFolder: case kIn: case kOut: case kSwap: case kInside: case kComplete: return r;
        default: return std::nullopt;
    }
}

// The version of an earlier build's format that `payload` is the head of; 0
// for none.
std::uint64_t earlier_version(const std::string& payload) {
    if (payload.size() < kEarlierFixed || payload[0] != kHead) return 0;
    const std::string_view name = std::string_view(payload).substr(kEarlierFixed);
    if (name == kFirstFormat) return 1;
    if (name != kFormat) return 0;
    std::uint64_t version = 0;
    // The version is the last word before the name, in bytes 57 to 64 of the payload.
    std::memcpy(&version, payload.data() + kEarlierFixed - sizeof version, sizeof version);
    return version;
}

// A name of one entry in a folder.
bool one_name(const std::string& name) {
    // folder_path() joins these names with "/", so a slash or ".." in one would lead out of the
    // folder it belongs to. The view is given its length because the NUL in it would otherwise end
    // the set.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

Error unreadable(std::uint64_t offset) { return fail("第 " + std::to_string(offset) + " 字节处的记录无法识别"); }

}  // namespace

// Describes the entry itself, so a link is not followed. Any failure gives none, a missing entry
// as much as an unreadable one.
std::optional<Identity> identity(const std::string& path) {
    struct statx st {};
    constexpr unsigned kAsked = STATX_TYPE | STATX_INO | STATX_BTIME | STATX_SIZE | STATX_MTIME;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kAsked, &st) != 0) return std::nullopt;
    auto nanoseconds = [](const statx_timestamp& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
    };
    Identity id;
    id.dev = ::makedev(st.stx_dev_major, st.stx_dev_minor);
    id.ino = st.stx_ino;
    // A file system that reports no birth time gives 0 each time, so identities taken there still
    // compare equal.
    id.born = (st.stx_mask & STATX_BTIME) != 0 ? nanoseconds(st.stx_btime) : 0;
    id.type = st.stx_mode & S_IFMT;
    // A folder's size and time change whenever an entry is moved into or out of it, which the
    // merge itself does, so only other entries carry them.
    if (!S_ISDIR(st.stx_mode)) {
        id.size = (st.stx_mask & STATX_SIZE) != 0 ? st.stx_size : 0;
        id.modified = (st.stx_mask & STATX_MTIME) != 0 ? nanoseconds(st.stx_mtime) : 0;
    }
    return id;
}

// Unlike identity() this follows links, so it gives the device of the folder a link leads to. 0
// stands for a failed call.
std::uint64_t device_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Asks for the full identity, so a file whose size or modification time has changed since the
// record no longer matches.
bool is_packages(const std::string& path, const Identity& id, std::uint64_t device) {
    const auto now = identity(path);
    return now && now->dev == device && *now == id;
}

// Compares only device, inode and type, so a file still matches after its contents or times have
// changed.
bool is_earlier(const std::string& path, const Identity& id, std::uint64_t device) {
    const auto now = identity(path);
    return now && now->dev == device && now->ino == id.ino && now->type == id.type;
}

// Syncing a folder makes the names in it last: a created or renamed entry can otherwise be lost in
// a crash although its contents were synced.
Result<void> sync_folder(const std::string& path) {
    Descriptor dir(::open(path.c_str(), kOpenFolder));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) return os_failure_at(path);
    return {};
}

// Walks up from `folder` to 0, the root, and joins the names in reverse. With 1 = "bin" below 0
// and 2 = "x" below 1, folder 2 gives "bin/x/" and folder 0 an empty string. In the list that
// scan() builds a parent's number is below its child's, so the walk ends.
std::string folder_path(const std::vector<Folder>& folders, std::uint64_t folder) {
    std::vector<const std::string*> names;
    for (; folder != 0; folder = folders[folder].above) names.push_back(&folders[folder].name);
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) out += **it + "/";
    return out;
}

// The writer.

Result<void> Writer::create(const std::string& path) {
    path_ = path;
    // O_EXCL makes this fail where a journal already exists, so an earlier one is never
    // overwritten.
    fd_ = Descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd_.get() < 0) return os_failure_at(path_);
    add({kHead, 0, {}, {}, kVersion, std::string(kFormat)});
    if (auto written = write(true); !written) return written;
    const std::string folder = path.substr(0, path.rfind('/'));
    // First the folder that holds the journal, then the one above it, so that both the journal's
    // name and its folder's name survive a crash.
    if (auto synced = sync_folder(folder); !synced) return synced;
    return sync_folder(folder.substr(0, folder.rfind('/')));
}

// Only gathers the record in memory; nothing reaches the file before write().
void Writer::add(const Record& r) { encode(r, pending_); }

Result<void> Writer::write(bool sync) {
    // A short write goes on from `done`. `size_` grows with each piece, so it stays the file's
    // length even where a later piece fails.
    for (std::size_t done = 0; done < pending_.size();) {
        const ssize_t n = ::write(fd_.get(), pending_.data() + done, pending_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure_at(path_);
        if (n == 0) return failure_at(path_, "写入时一个字节也没有写进去");
        done += static_cast<std::size_t>(n);
        size_ += static_cast<std::uint64_t>(n);
    }
    pending_.clear();
    if (sync && ::fdatasync(fd_.get()) != 0) return os_failure_at(path_);
    return {};
}

// Tells three outcomes apart: the mark is on disk, it was cut off again, or neither is certain.
// `failure` is set in the last two.
Writer::Mark Writer::complete(Error& failure) {
    const std::uint64_t before = size_;
    add({kComplete, 0, {}, {}, 0, {}});
    auto written = write(true);
    if (written) return Mark::lasting;
    failure = std::move(written).take_error();
    // The cut must be synced as well, since a crash could otherwise bring the mark back.
    if (::ftruncate(fd_.get(), static_cast<off_t>(before)) == 0 && ::fdatasync(fd_.get()) == 0) {
        size_ = before;
        return Mark::taken_back;
    }
    return Mark::left;
}

void Writer::close() { fd_.reset(); }

// The reader.

Result<std::optional<Reader>> Reader::open(const std::string& path) {
    auto refused = [&](const std::string& why) { return fail("读取 " + utf8_lossy(path) + " 失败：" + why); };
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the file type check below then
    // refuses. A link fails here because of O_NOFOLLOW.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing journal is no error: the caller gets an empty optional, while other failures
        // are reported.
        if (errno == ENOENT) return std::optional<Reader>();
        return refused(os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refused(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return refused("它不是普通文件");
    Reader reader(std::move(fd));
    if (auto scanned = reader.scan(); !scanned) return refused(scanned.error());
    return std::optional<Reader>(std::move(reader));
}

// Finds `data_end_`, the offset just past the last byte that is not zero, in blocks from the end.
// In a file of 10000 bytes whose last 5000 are zero, the block from 5904 is all zero, and the
// next, from 1808, keeps 3192 bytes: 5000.
Result<void> Reader::measure() {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return os_failure();
    size_ = static_cast<std::uint64_t>(st.st_size);
    char buffer[4096];
    for (data_end_ = size_; data_end_ > 0;) {
        const std::uint64_t start = data_end_ > sizeof buffer ? data_end_ - sizeof buffer : 0;
        const auto n = static_cast<std::size_t>(data_end_ - start);
        if (!pread_exact(buffer, n, start)) return fail(errno != 0 ? os_error_text(errno) : "日志在读取时变短了");
        std::size_t kept = n;
        while (kept > 0 && buffer[kept - 1] == 0) --kept;
        data_end_ = start + kept;
        if (kept > 0) break;
    }
    return {};
}

// Whether the journal ends at `offset`, where no whole record starts: what is
// left is the start of a record cut short by the end of the file, or by
// zeros up to it. The record's length copy after it (never 0) would be there
// otherwise.
bool Reader::ends_at(std::uint64_t offset) {
    if (data_end_ <= offset) return true;
    std::uint32_t length = 0;
    if (offset + sizeof length > size_) return true;
    if (!pread_exact(&length, sizeof length, offset)) return false;
    // This length cannot belong to a whole record. It passes as a torn one only if nothing but
    // zeros follows it.
    if (length < kFixed || length > kMaxPayload) return data_end_ <= offset + sizeof length;
    // A length of 116 at offset 0 needs 124 bytes. The record is cut short if the file has fewer,
    // or if all from byte 120 on, where the copy belongs, is zero.
    return offset + 2 * sizeof length + length > size_ || data_end_ <= offset + sizeof length + length;
}

// Checks the whole journal from the front before previous() goes through it from the back. Folders
// get their numbers from the order of their records, with 0 for the root.
Result<void> Reader::scan() {
    if (auto measured = measure(); !measured) return measured;
    folders_.assign(1, {0, ""});
    std::uint64_t at = 0;
    // Below the folder that a step moves in: the entries on the way down
    // (0 that folder, k the k-th kInside record of the step), and the count.
    std::vector<std::uint64_t> chain;
    std::uint64_t inside = 0;
    for (;;) {
        Record r;
        auto read = read_at(at, r);
        if (!read) {
            if (ends_at(at)) break;
            if (at == 0) {
                std::uint32_t length = 0;
                std::string payload;
                // An earlier head can be shorter than this version's fixed part: the first
                // format's has 65 + 20 = 85 bytes, below 113. read_at() refuses it, so its payload
                // is read here directly.
                if (pread_exact(&length, sizeof length, 0) && length <= kMaxPayload) {
                    payload.resize(length);
                    if (!pread_exact(payload.data(), length, sizeof length)) payload.clear();
                }
                if (const auto version = earlier_version(payload); version != 0) {
                    return fail("安装日志由本程序较早的版本写下（格式版本 " + std::to_string(version) +
                                "），本程序只认得版本 " + std::to_string(kVersion));
                }
            }
            return std::move(read).take_error();
        }
        if (*read == 0) break;
        if (at == 0) {
            if (r.kind != kHead || r.name != kFormat) return fail("开头不是本程序这一版本能读的安装日志");
            if (r.number != kVersion) {
                return fail("安装日志的格式版本为 " + std::to_string(r.number) + "，本程序只认得版本 " +
                            std::to_string(kVersion));
            }
        } else if (complete_ || r.kind == kHead) {
            return unreadable(at);
        } else if (r.kind == kFolder) {
            // The parent must already be listed, which keeps the numbers in `above` pointing
            // backwards.
            if (r.folder >= folders_.size() || !one_name(r.name)) return unreadable(at);
            folders_.push_back({r.folder, std::move(r.name)});
            chain.clear();
        } else if (r.kind == kIn || r.kind == kOut || r.kind == kSwap) {
            if (r.folder >= folders_.size() || !one_name(r.name)) return unreadable(at);
            chain.clear();
            // A kOut step leaves the chain empty, so a kInside record right after it is refused.
            if (r.kind != kOut) chain.push_back(0);
            inside = 0;
        } else if (r.kind == kInside) {
            while (!chain.empty() && chain.back() != r.folder) chain.pop_back();
            // Entries must come depth first. After entry 1 in 0, entry 2 in 1 and entry 3 in 0, a
            // record in 2 is refused, because going back to 0 dropped 1 and 2 from the chain.
            if (chain.empty() || !one_name(r.name)) return unreadable(at);
            chain.push_back(++inside);
        } else {
            complete_ = true;
        }
        at += *read;
    }
    // A torn tail lies beyond this offset, so previous() starts at the end of the last whole
    // record.
    whole_ = at;
    end_ = at;
    return {};
}

// Gives the steps from last to first, each with its kInside records in `below`, and false once the
// start is reached. Other records are passed over.
Result<bool> Reader::previous(Record& out, std::vector<Record>& below) {
    below.clear();
    while (end_ > 0) {
        std::uint32_t length = 0;
        if (!pread_exact(&length, sizeof length, end_ - sizeof length)) {
            return fail(errno != 0 ? os_error_text(errno) : "日志在读取时变短了");
        }
        // Checked before the subtraction, which would wrap around below zero. With `end_` at 1240
        // and a length of 116 the record starts at 1116.
        if (std::uint64_t{length} + 2 * sizeof length > end_) return unreadable(end_ - sizeof length);
        end_ -= length + 2 * sizeof length;
        auto read = read_at(end_, out);
        if (!read) return std::move(read).take_error();
        if (*read == 0) return fail("日志在读取时变短了");
        if (out.kind == kInside) {
            below.push_back(std::move(out));
            continue;
        }
        if (out.kind == kIn || out.kind == kOut || out.kind == kSwap) {
            // They were gathered backwards, but their `folder` numbers count from the step's first
            // kInside record, so file order is restored.
            std::reverse(below.begin(), below.end());
            return true;
        }
        below.clear();
    }
    return false;
}

// Reads `size` bytes at `offset`; false at the end of the file, with errno 0.
bool Reader::pread_exact(void* buffer, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<char*>(buffer);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pread(fd_.get(), bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero errno is how callers tell a file that ended from a read that failed.
            if (n == 0) errno = 0;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The record at `offset` and its size in the file; 0 where the file ends there
// or inside the record. A record whose bytes are there but cannot be read fails.
Result<std::uint64_t> Reader::read_at(std::uint64_t offset, Record& out) {
    std::uint32_t length = 0, again = 0;
    errno = 0;
    auto end_of_file = []() -> Result<std::uint64_t> {
        if (errno != 0) return os_failure();
        return std::uint64_t{0};
    };
    if (!pread_exact(&length, sizeof length, offset)) return end_of_file();
    // Checked before the payload is allocated, so a damaged length cannot ask for gigabytes.
    if (length < kFixed || length > kMaxPayload) return unreadable(offset);
    std::string payload(length, '\0');
    if (!pread_exact(payload.data(), length, offset + sizeof length) ||
        !pread_exact(&again, sizeof again, offset + sizeof length + length)) {
        return end_of_file();
    }
    auto r = decode(payload);
    // Both lengths must agree and the kind be known. `out` is assigned only after that, so a
    // failed read leaves it as it was.
    if (again != length || !r) return unreadable(offset);
    out = std::move(*r);
    return std::uint64_t{length} + 2 * sizeof length;
}

}  // namespace ambrel::journal
