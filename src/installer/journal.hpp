// The merge's journal: what a merge does, step by step, written and synced
// before each step runs, so that a merge that ends part way (it fails, the
// program is killed, the machine loses power) can be undone from it.
//
// The file is a sequence of records. A record is its length (32 bits), that
// many bytes (its kind, then its fixed fields, then its name) and its length
// again, so that it reads in both directions. Folders are recorded once each,
// when the merge goes into them, and a step names its folder by number, so the
// journal follows the size of the tree.
//
// Reading: the first record must name this format and version; every record
// after it must be whole and make sense where it stands. The journal ends
// where the file ends, or where what is left cannot be more than the start of
// a record whose rest never reached the disk: a record cut short by the end of
// the file (a kill while it was written) or followed by nothing but zeros (a
// power loss after the file grew but before its data was written). No step
// runs before its record is synced, so nothing there describes a step that
// ran. Anything else that cannot be read refuses the whole journal, which is
// then neither undone nor removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/tree.hpp"

namespace ambrel::journal {

// The head's format name and version. The version goes up whenever a record's
// layout or meaning changes: a journal of another version is never read as
// this one.
inline constexpr std::string_view kFormat = "ambrel-codex-merge";
inline constexpr std::uint64_t kVersion = 3;

// The kinds of record; what each one's fields hold is told at Record.
enum Kind : char {
    kHead = 'H',      // the first record, naming the format
    kFolder = 'F',    // a folder that the merge goes into
    kIn = 'I',        // the package's entry moved in where nothing stood
    kOut = 'O',       // the install's entry moved out into the staged tree
    kSwap = 'X',      // the package's entry takes the place of the install's
    kInside = 'N',    // an entry below a folder that the step before it moves in
    kComplete = 'C',  // every step done, and the folders it changed synced: never undone
};

// An entry as the file system knows it, recorded before its step.
//
// The device number is not recorded: every entry of a merge lies on the
// staging folder's file system and btrfs subvolume (a rename cannot leave
// it, and the merge neither goes into nor moves a folder of another
// subvolume, whose inode numbers are its own), and the number that file
// system gets can change from one boot to the next. It is looked at
// only now, against that file system's: an entry on another (a mount point
// of the user's) is never one of the merge's, whatever its inode number.
//
// The inode number alone is not enough for the package's entries: a file
// removed and made again at once often gets the number back. Where the file
// system keeps it, the time the inode was made tells the two apart; many keep
// none (ext2 and ext3, ext4 with 128-byte inodes, network file systems). So a
// file (anything but a folder) is also told by what a rename keeps and a write
// changes, its size and modification time. A folder's size and time change
// with what it holds: a folder is told by its number and birth time only.
// Times in nanoseconds, 0 where there is none.
struct Identity {
    std::uint64_t ino = 0, born = 0;
    std::uint64_t type = 0;                // the S_IFMT bits of its mode
    std::uint64_t size = 0, modified = 0;  // 0 for a folder
    std::uint64_t dev = 0;                 // as looked at now; never recorded or compared
    bool operator==(const Identity& other) const {
        return ino == other.ino && born == other.born && type == other.type && size == other.size &&
               modified == other.modified;
    }
};

// The entry at `path` itself (a link is not followed); none where nothing
// stands there (errno tells why).
std::optional<Identity> identity(const std::string& path);

// The device number of the file system that `path` lies on; 0 where it
// cannot be looked at.
std::uint64_t device_of(const std::string& path);

// Whether the entry at `path`, on the file system numbered `device`, is the
// package's entry recorded as `id`, as the merge left it: one written to or
// made anew since is not.
bool is_packages(const std::string& path, const Identity& id, std::uint64_t device);

// Whether the entry at `path` is the earlier install's entry recorded as `id`,
// edited since or not: told by its inode number and type. While the journal
// is there, each earlier entry that a step moved stays linked, in the install
// or in the staging folder, so no other entry can have its number; and a
// copy-up (overlayfs) or a file system that keeps no birth time changes
// nothing of it. An entry that the user removed frees the number: whatever
// takes it is taken for the earlier entry, which never moves anything of the
// user's (see the undo's rules).
bool is_earlier(const std::string& path, const Identity& id, std::uint64_t device);

// One record of the journal. Its fields, by kind (a field not named is 0 or
// empty):
// - kHead: `name` the format's name, `number` its version.
// - kFolder: `folder` the number of the folder it lies in, `name` its name.
//   Folders are numbered in the order recorded: 0 the install folder itself,
//   then the k-th kFolder record's folder is k.
// - kIn, kOut, kSwap: a step on the entry `name` of the folder numbered
//   `folder`. `earlier` the install's entry there before the step (kOut,
//   kSwap), `package` the package's entry from the staged tree (kIn, kSwap),
//   both as they were before the step. A swap's `number` numbers it among the
//   swaps: it names the place in `replaced` where the install's entry is kept
//   where the file system cannot swap.
// - kInside: an entry below the folder `package` that the step before it (a
//   kIn or kSwap) moves in, each folder's record before those of what it
//   holds. `folder` here is the entry it lies in, counted within the step: 0
//   the step's folder itself, k the k-th kInside record of the step. `name`
//   its name, `package` the entry itself.
// - kComplete: nothing.
struct Record {
    char kind = 0;
    std::uint64_t folder = 0;
    Identity earlier, package;
    std::uint64_t number = 0;
    std::string name;
};

// Opens `path` and syncs it: a folder whose entries must last. A failure names it.
Result<void> sync_folder(const std::string& path);

// Writes a journal.
class Writer {
public:
    // Creates the journal with its head and makes it last: synced, and so are
    // the entries of its folder and of the folder above.
    Result<void> create(const std::string& path);
    void add(const Record& r);
    // Writes what was added; with `sync`, it is on the disk before this returns.
    Result<void> write(bool sync);
    // What became of the mark that the merge is complete.
    enum class Mark { lasting, taken_back, left };
    // Writes the mark, once every step is done and the folders it changed are
    // synced. A mark that fails to reach the disk fails the merge: it is taken
    // out again (`taken_back`, the merge can be undone, and a kill of that undo
    // is finished by the next install), or where even that fails it is `left`,
    // and the merge stays done: every step lasts already, so whether the mark
    // is read or not, the next install sees a whole merge or an undone one.
    Mark complete(Error& failure);
    void close();

private:
    std::string path_;
    Descriptor fd_;
    std::string pending_;
    std::uint64_t size_ = 0;  // written so far
};

// The folders that a merge goes into, by number in the order gone into (0 is
// the top): each one recorded as the folder above it and its name, so that a
// merge and its journal keep one name per folder whatever the depth.
struct Folder {
    std::uint64_t above;
    std::string name;
};

// "a/b/" for a folder, "" for the top.
std::string folder_path(const std::vector<Folder>& folders, std::uint64_t folder);

// Reads a journal: forwards once to see that every record can be read, to
// find where the whole records end, the folders, and whether it is complete;
// then its steps backwards, as often as asked.
class Reader {
public:
    // Opens the journal at `path`: none where there is none. Anything but a
    // regular file there is refused unopened or opened without waiting (a FIFO
    // never holds an install up), and so is a journal that cannot be read whole.
    static Result<std::optional<Reader>> open(const std::string& path);

    bool complete() const { return complete_; }
    // The folders that the merge went into, by number (0 the top).
    const std::vector<Folder>& folders() const { return folders_; }
    // Reads the steps from the last one again.
    void rewind() { end_ = whole_; }
    // The step before the last one read, and what it recorded below a folder
    // that it moves (in the order recorded); false at the start.
    Result<bool> previous(Record& out, std::vector<Record>& below);
    // "a/b/name" for an entry of a recorded folder.
    std::string relative(std::uint64_t folder, const std::string& name) const {
        return folder_path(folders_, folder) + name;
    }

private:
    explicit Reader(Descriptor fd) : fd_(std::move(fd)) {}
    Result<void> scan();
    // Where the file's last byte that is not zero ends, and its size.
    Result<void> measure();
    bool ends_at(std::uint64_t offset);
    bool pread_exact(void* buffer, std::size_t size, std::uint64_t offset);
    Result<std::uint64_t> read_at(std::uint64_t offset, Record& out);

    Descriptor fd_;
    std::vector<Folder> folders_;
    std::uint64_t size_ = 0;      // the file's
    std::uint64_t data_end_ = 0;  // after its last byte that is not zero
    std::uint64_t whole_ = 0;     // where its whole records end
    std::uint64_t end_ = 0;       // where the last record read starts
    bool complete_ = false;
};

}  // namespace ambrel::journal
