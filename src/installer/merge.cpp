// The merge of a staged tree into the install folder, and its undo: after a
// failed merge at once, after a killed one (or a power loss) by the next
// install. The journal that both read is in journal.hpp.
#include "installer/merge.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/tree.hpp"
#include "installer/entries.hpp"
#include "installer/journal.hpp"

namespace ambrel {

namespace fs = std::filesystem;

namespace {

// A folder that lies in another btrfs subvolume than the staging folder (a
// device of its own, and no mount point): nothing is renamed into it.
constexpr const char* kOtherSubvolume = " 是独立的子卷（如 btrfs 子卷），文件不能移入其中";

// The names in the folder at `path` (see list_folder); a failure names it.
Result<FolderListing> list_folder_at(const std::string& path) {
    Descriptor dir(::open(path.c_str(), kOpenFolder));
    if (dir.get() < 0) return os_failure_at(path);
    auto listing = list_folder(dir.get());
    if (!listing) return failure_at(path, listing.error());
    return listing;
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
    std::string inside_in(const std::string& name) const { return journal::folder_path(folders_, levels_.back().folder) + name; }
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
    std::vector<journal::Folder> folders_;
    std::vector<Level> levels_;
};

bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Moves `from` to `to`, where nothing may stand.
Result<void> move_entry(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (!unsupported(errno)) return os_failure();
    // A file system without the flag: look first. The user may make an entry
    // there between the look and the rename; only a folder stops it then,
    // a file or link of theirs there is replaced.
    struct stat there {};
    if (::lstat(to.c_str(), &there) == 0) return fail(os_error_text(EEXIST));
    if (errno != ENOENT) return os_failure();
    if (::renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) return os_failure();
    return {};
}

// Swaps two entries in one step; errno tells why it could not.
bool exchange_entries(const std::string& a, const std::string& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// The folder that the entry at `path` lies in.
std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Whether entries can be moved into and out of the folder at `path` by this
// process (a folder that is gone counts as writable: its move finds that).
bool writable(const std::string& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

// A folder that the merge moved into the install folder whole: the folder
// itself and every entry below it, as the journal recorded them before the
// move. The user may have saved entries in it since, in any folder of it, and
// may go on saving while the undo runs: an undo takes back only the merge's
// own entries, one by one, and a folder of the merge goes only once it is
// empty, so the others, and every folder that holds them, stay where they are.
class AddedFolder {
public:
    // The folder at `path` in the install, recorded as `self` with the records
    // `below`, as it is now: which of the merge's folders (each still in its
    // place) hold an entry that the merge did not put there.
    static Result<AddedFolder> look_at(std::string path, std::uint64_t device, const journal::Identity& self,
                                       std::vector<journal::Record> below) {
        AddedFolder folder(std::move(path), device, self, std::move(below));
        if (auto looked = folder.look(); !looked) return std::move(looked).take_error();
        return folder;
    }

    // What the folder held that the merge did not put there when it was looked
    // at: each such entry's path below it ("/a/b"), in the order met.
    const std::vector<std::string>& others() const { return others_; }
    // The merge's folders in it (itself included) that its undo must change
    // and that cannot be written, by their full paths.
    const std::vector<std::string>& unwritable() const { return unwritable_; }

    // Moves the merge's entries, each still as the merge left it, into the
    // folder `to` (made where it is not there), in the order recorded; then
    // removes the merge's folders that are left empty, deepest first. Run
    // again after a kill, it goes on where it stopped.
    Result<void> take_back(const std::string& to) {
        if (!journal::is_packages(root_, entries_[0].id, device_)) return {};
        if (::mkdir(to.c_str(), 0700) != 0 && (errno != EEXIST || !is_folder(to))) return os_failure_at(to);
        std::vector<bool> taken(entries_.size(), false);  // a folder of the merge's, made in `to`
        taken[0] = true;
        std::vector<std::size_t> folders{0};
        auto moved = each([&](std::size_t i, const std::string& path) -> Result<void> {
            if (i == 0 || !taken[entries_[i].above]) return {};
            const auto now = journal::identity(path);
            if (!now || now->dev != device_ || *now != entries_[i].id) return {};
            const std::string there = to + path.substr(root_.size());
            if (now->type != S_IFDIR) {
                if (auto gone = move_entry(path, there); !gone) return failure_at(path, gone.error());
                return {};
            }
            if (::mkdir(there.c_str(), 0700) != 0 && (errno != EEXIST || !is_folder(there))) return os_failure_at(there);
            taken[i] = true;
            folders.push_back(i);
            return {};
        });
        if (!moved) return moved;
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            const std::string path = path_of(*it);
            if (!journal::is_packages(path, entries_[*it].id, device_)) continue;
            if (::rmdir(path.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != EBUSY && errno != ENOENT) {
                return os_failure_at(path);
            }
        }
        return {};
    }

private:
    struct Entry {
        std::uint64_t above;  // the entry it lies in
        std::string name;
        journal::Identity id;
    };

    AddedFolder(std::string path, std::uint64_t device, const journal::Identity& self,
                std::vector<journal::Record> below)
        : root_(std::move(path)), device_(device) {
        entries_.push_back({0, {}, self});
        for (auto& r : below) entries_.push_back({r.folder, std::move(r.name), r.package});
    }

    // Finds every entry, in a folder of the merge still in its place, that the
    // merge did not put there, and the folders of the merge's that cannot be
    // written.
    Result<void> look() {
        const std::size_t n = entries_.size();
        std::vector<bool> in_place(n, false);
        std::map<std::pair<std::size_t, std::string_view>, std::size_t> named;
        for (std::size_t i = 1; i < n; ++i) named.emplace(std::pair{entries_[i].above, std::string_view(entries_[i].name)}, i);
        return each([&](std::size_t i, const std::string& path) -> Result<void> {
            const auto now = journal::identity(path);
            in_place[i] = (i == 0 || in_place[entries_[i].above]) && now && now->dev == device_ && *now == entries_[i].id;
            if (!in_place[i] || now->type != S_IFDIR) return {};
            if (!writable(path)) unwritable_.push_back(path);
            auto listing = list_folder_at(path);
            if (!listing) return std::move(listing).take_error();
            for (const auto* names : {&listing->folders, &listing->others}) {
                for (const auto& name : *names) {
                    const auto found = named.find({i, std::string_view(name)});
                    if (found != named.end() && journal::is_packages(path + "/" + name, entries_[found->second].id, device_)) {
                        continue;
                    }
                    others_.push_back(path.substr(root_.size()) + "/" + name);
                }
            }
            return {};
        });
    }

    // The path in the install of the entry numbered `i`.
    std::string path_of(std::size_t i) const {
        std::vector<const std::string*> names;
        for (; i != 0; i = entries_[i].above) names.push_back(&entries_[i].name);
        std::string path = root_;
        for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + **it;
        return path;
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
            }
            lengths.push_back(path.size());
            if (i > 0) path += "/" + entries_[i].name;
            chain.push_back(i);
            if (auto visited = visit(i, path); !visited) return visited;
        }
        return {};
    }

    std::string root_;
    std::uint64_t device_;
    std::vector<Entry> entries_;
    std::vector<std::string> others_, unwritable_;
};

// Where the file system cannot swap two entries, the names in `replaced` of a
// swap's earlier entry: `saved` where it was moved aside, its hard link where
// it stayed in its place until the package's entry replaced it.
std::string linked_name(const std::string& saved) { return saved + "-link"; }

// Where the entry of a step lies: its path inside the install, and its full
// paths in the install, in the staged tree and (a swap's) in `replaced`, with
// the place beside them where a folder of the package's is taken back to.
struct StepPlaces {
    std::string inside, target, staged, saved, linked, parked;
    std::uint64_t device = 0;  // of the file system that they lie on
};

// What stands in the way of an undo: an entry that is not the merge's where an
// earlier entry must go back (a mount point among them), or a folder that a
// move of the undo must change and that cannot be written. The first pass
// finds them all before anything moves; an entry that the user makes while
// the moves run stops them where it is met.
struct Blocker {
    enum class Why { users_entry, mount_point, not_writable } why;
    std::string path;  // in full
};
using Blockers = std::vector<Blocker>;

// What an undo found and did.
struct UndoOutcome {
    Blockers blocked;         // what stands in its way; it moved nothing, or stopped there
    bool moved_some = false;  // some of its moves were made before it stopped
    bool unreadable = false;  // the journal could not be read: nothing was looked at
};

// The failure of a move that undoes the step at `at`.
Result<void> restoring(const StepPlaces& at, Result<void> moved) {
    if (!moved) return fail("恢复 " + utf8_lossy(at.inside) + " 失败：" + moved.error());
    return moved;
}

// One step's undo, as the first pass finds it: what moves where.
struct UndoMove {
    enum class What {
        put_back,   // the earlier entry at `earlier` goes back where nothing stands now
        replace,    // the earlier entry takes the place of the package's
        take_back,  // the package's entry goes back to the staged tree
    } what;
    StepPlaces at;
    std::string earlier;                // where the earlier entry is now
    std::optional<AddedFolder> folder;  // the package's entry at the target, where it is a folder
    journal::Identity package = {};     // the package's entry, as recorded
};

// What the undo of one step finds: the move it makes, none where the step
// left nothing to undo, or what blocks it.
using Planned = std::variant<std::monostate, UndoMove, Blockers>;

// The earlier entry's place is taken by `entry` (a path in the install),
// which the merge did not put there.
Blocker blocked_by(const std::string& entry, const StepPlaces& at) {
    const std::string path = at.target + entry.substr(at.inside.size());
    return {is_mount_point(path) ? Blocker::Why::mount_point : Blocker::Why::users_entry, path};
}

// The package's entry at the target, as the earlier entry at `earlier` takes
// its place: a folder of the package's that holds the user's entries blocks,
// each of them named.
Result<Planned> replacing(const journal::Record& r, StepPlaces at, std::string earlier,
                          std::vector<journal::Record> below) {
    UndoMove move{UndoMove::What::replace, std::move(at), std::move(earlier), std::nullopt, r.package};
    if (r.package.type == S_IFDIR) {
        auto added = AddedFolder::look_at(move.at.target, move.at.device, r.package, std::move(below));
        if (!added) return restoring(move.at, std::move(added).take_error()).take_error();
        if (!added->others().empty()) {
            Blockers blocked;
            for (const auto& other : added->others()) blocked.push_back(blocked_by(move.at.inside + other, move.at));
            return Planned(std::move(blocked));
        }
        move.folder.emplace(std::move(*added));
    }
    return Planned(std::move(move));
}

// Where the earlier entry goes back to an empty place: the folder it goes
// into must stand. Where the user removed that folder, what goes back there
// stays removed with it.
Result<Planned> putting_back(StepPlaces at, std::string earlier) {
    if (!is_folder(folder_of(at.target))) return Planned();
    return Planned(UndoMove{UndoMove::What::put_back, std::move(at), std::move(earlier), std::nullopt});
}

// The rules of the undo, one function per kind of step. A step undone is seen
// as not done, so an undo that ends part way can run again. Whatever the user
// did since (removed an entry or a folder, saved a file in place or made it
// anew), an entry that is not the merge's is never moved; where it stands in
// the place that an earlier entry must go back to, the undo is blocked.

// A swap put the package's entry in the place of the install's, which went to
// the staged tree (or to `replaced`, where the file system cannot swap).
// Where the package's entry is still in the staged tree, the step never ran:
// the earlier entry goes back only where it had been moved aside, and what the
// user did at its place since (removed it, saved a file of their own) stays.
Result<Planned> plan_swap(const journal::Record& r, StepPlaces at, std::vector<journal::Record> below) {
    if (journal::is_earlier(at.target, r.earlier, at.device)) return Planned();
    const bool never_ran = journal::is_packages(at.staged, r.package, at.device);
    std::string earlier = journal::is_earlier(at.staged, r.earlier, at.device)                 ? at.staged
                          : journal::is_earlier(at.saved, r.earlier, at.device)                ? at.saved
                          : !never_ran && journal::is_earlier(at.linked, r.earlier, at.device) ? at.linked
                                                                                               : std::string();
    if (earlier.empty()) return Planned();  // gone: removed by the user once an undo put it back
    const auto there = journal::identity(at.target);
    if (!there) return putting_back(std::move(at), std::move(earlier));
    if (there->dev == at.device && *there == r.package) return replacing(r, std::move(at), std::move(earlier), std::move(below));
    if (never_ran) return Planned();
    return Planned(Blockers{blocked_by(at.inside, at)});
}

// An entry moved in goes back to the staged tree: of a folder, only what the
// merge put there (see AddedFolder). One that is no longer there (the user
// removed it, or put an entry of their own at its name) needs no taking back.
Result<Planned> plan_in(const journal::Record& r, StepPlaces at, std::vector<journal::Record> below) {
    if (!journal::is_packages(at.target, r.package, at.device)) return Planned();
    UndoMove move{UndoMove::What::take_back, std::move(at), {}, std::nullopt, r.package};
    if (r.package.type == S_IFDIR) {
        auto added = AddedFolder::look_at(move.at.target, move.at.device, r.package, std::move(below));
        if (!added) return restoring(move.at, std::move(added).take_error()).take_error();
        move.folder.emplace(std::move(*added));
    }
    return Planned(std::move(move));
}

// An entry moved out comes back from the staged tree.
Result<Planned> plan_out(const journal::Record& r, StepPlaces at) {
    if (journal::is_earlier(at.target, r.earlier, at.device)) return Planned();
    if (!journal::is_earlier(at.staged, r.earlier, at.device)) return Planned();
    if (journal::identity(at.target)) return Planned(Blockers{blocked_by(at.inside, at)});
    std::string earlier = at.staged;
    return putting_back(std::move(at), std::move(earlier));
}

// Makes the folder at `path` inside the staging folder `staging`, and those
// on its way, where they are gone (a cleanup of empty folders, or the user,
// may have removed them); a folder is made only where nothing else stands.
Result<void> make_staging_folder(const std::string& staging, const std::string& path) {
    for (std::size_t slash = staging.size(); slash != std::string::npos;) {
        slash = path.find('/', slash + 1);
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return os_failure_at(folder);
        if (!is_folder(folder)) return failure_at(folder, os_error_text(ENOTDIR));
    }
    return {};
}

// Before the first move: the folders of the staging folder that the moves go
// into stand (made again where they are gone), and every folder that a move
// changes can be written; those that cannot are named.
Result<void> prepare(const std::vector<UndoMove>& moves, const std::string& staging, Blockers& blocked) {
    std::vector<std::string> changed;
    for (const UndoMove& move : moves) {
        const StepPlaces& at = move.at;
        std::string into;  // the staging folder's folder that it goes into
        switch (move.what) {
            case UndoMove::What::put_back:
                changed.insert(changed.end(), {folder_of(move.earlier), folder_of(at.target)});
                break;
            case UndoMove::What::take_back:
                into = folder_of(at.staged);
                changed.insert(changed.end(), {folder_of(at.target), into});
                break;
            case UndoMove::What::replace:
                if (move.folder) into = folder_of(at.parked);
                changed.insert(changed.end(), {folder_of(move.earlier), folder_of(at.target)});
                if (move.folder) changed.push_back(into);
                break;
        }
        if (move.folder) changed.insert(changed.end(), move.folder->unwritable().begin(), move.folder->unwritable().end());
        if (!into.empty()) {
            if (auto made = make_staging_folder(staging, into); !made) return restoring(at, std::move(made));
        }
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (const std::string& folder : changed) {
        if (!writable(folder)) blocked.push_back({Blocker::Why::not_writable, folder});
    }
    return {};
}

// Makes the move that the first pass found. An entry that the user makes
// meanwhile where the earlier entry goes back blocks it (`blocked`).
Result<void> act(UndoMove& move, Blockers& blocked) {
    const StepPlaces& at = move.at;
    auto blocked_at = [&](const std::string& entry) {
        blocked.push_back(blocked_by(entry, at));
        return fail("安装目录中的 " + utf8_lossy(blocked.back().path) + " 挡住了原有的 " + utf8_lossy(at.inside));
    };
    switch (move.what) {
        case UndoMove::What::put_back: {
            auto moved = move_entry(move.earlier, at.target);
            if (!moved && path_exists(at.target, Links::NoFollow)) return blocked_at(at.inside);
            return restoring(at, std::move(moved));
        }
        case UndoMove::What::take_back:
            if (move.folder) return restoring(at, move.folder->take_back(at.staged));
            if (!journal::is_packages(at.target, move.package, at.device)) return {};  // the user's since the look
            return restoring(at, move_entry(at.target, at.staged));
        case UndoMove::What::replace:
            break;
    }
    if (move.folder) {
        // The package's folder goes entry by entry, so that a file the user
        // saves in it meanwhile stays; then the earlier entry goes back.
        if (auto taken = move.folder->take_back(at.parked); !taken) return restoring(at, std::move(taken));
        if (path_exists(at.target, Links::NoFollow)) {
            // The user saved an entry in it while the undo ran.
            auto listing = list_folder_at(at.target);
            std::string entry = at.inside;
            if (listing && !listing->folders.empty()) entry += "/" + listing->folders.front();
            else if (listing && !listing->others.empty()) entry += "/" + listing->others.front();
            return blocked_at(entry);
        }
        return restoring(at, move_entry(move.earlier, at.target));
    }
    // A file or link of the package's, replaced in one step; one that the user
    // saved over it since the look stays, and blocks.
    if (!journal::is_packages(at.target, move.package, at.device)) {
        if (path_exists(at.target, Links::NoFollow)) return blocked_at(at.inside);
        return restoring(at, move_entry(move.earlier, at.target));
    }
    if (exchange_entries(move.earlier, at.target)) return {};
    if (!unsupported(errno)) return restoring(at, os_failure());
    if (::renameat(AT_FDCWD, move.earlier.c_str(), AT_FDCWD, at.target.c_str()) != 0) return restoring(at, os_failure());
    return {};
}

// Once the merge recorded in `staging` is undone, its journal goes, so that
// nothing runs it again; what the undo moved is on the disk first.
Result<void> forget_journal(const fs::path& staging) {
    if (auto synced = sync_file_system(staging.string()); !synced) return synced;
    if (::unlink((staging / "journal").c_str()) != 0 && errno != ENOENT) return os_failure_at((staging / "journal").string());
    return {};
}

// Undoes the steps of the merge recorded in the staging folder `staging` into
// `install`, last first, each only where it happened; a merge marked complete
// is left as it is, unless the merge failed when it wrote that mark. The
// journal is read through once to find every step's move, from where the
// entries are now to where they go back, and everything in the way of any of
// them, so that an undo that is blocked moves nothing and names all of it at
// once (the steps lie on entries apart from one another: undoing one changes
// nothing that another looks at); the staging folder's own folders that the
// moves go into are made again where they are gone; then the moves are made.
Result<void> undo_merge(const fs::path& staging, const fs::path& install, UndoOutcome& outcome,
                        bool even_if_marked_complete = false) {
    auto opened = journal::Reader::open((staging / "journal").string());
    if (!opened) {
        outcome.unreadable = true;
        return std::move(opened).take_error();
    }
    if (!*opened) return {};  // no step began
    journal::Reader& reader = **opened;
    if (reader.complete() && !even_if_marked_complete) return {};
    const std::string files = (staging / "files").string(), replaced = (staging / "replaced").string();
    const std::string to = install.string();
    // The install folder's file system, as numbered now: the staging folder's.
    const std::uint64_t device = journal::device_of(staging.string());
    journal::Record r;
    std::vector<journal::Record> below;
    std::vector<UndoMove> moves;
    for (;;) {
        auto more = reader.previous(r, below);
        if (!more) {
            outcome.unreadable = true;
            return fail("读取 " + utf8_lossy((staging / "journal").string()) + " 失败：" + more.error());
        }
        if (!*more) break;
        StepPlaces at;
        at.inside = reader.relative(r.folder, r.name);
        at.target = to + "/" + at.inside;
        at.staged = files + "/" + at.inside;
        at.saved = replaced + "/" + std::to_string(r.number);
        at.linked = linked_name(at.saved);
        at.device = device;
        at.parked = at.saved + "-new";
        Result<Planned> planned = r.kind == journal::kSwap ? plan_swap(r, std::move(at), std::move(below))
                                  : r.kind == journal::kIn ? plan_in(r, std::move(at), std::move(below))
                                                           : plan_out(r, std::move(at));
        if (!planned) return std::move(planned).take_error();
        if (auto* stop = std::get_if<Blockers>(&*planned)) {
            outcome.blocked.insert(outcome.blocked.end(), std::make_move_iterator(stop->begin()),
                                   std::make_move_iterator(stop->end()));
        }
        if (auto* move = std::get_if<UndoMove>(&*planned)) moves.push_back(std::move(*move));
    }
    if (outcome.blocked.empty()) {
        if (auto prepared = prepare(moves, staging.string(), outcome.blocked); !prepared) return prepared;
    }
    if (!outcome.blocked.empty()) return fail("恢复上次中断的 Codex 安装受阻");
    for (UndoMove& move : moves) {
        // A folder taken back entry by entry may have moved some of them.
        const bool some_before = outcome.moved_some;
        outcome.moved_some = true;
        if (auto undone = act(move, outcome.blocked); !undone) {
            if (!some_before && !move.folder) outcome.moved_some = false;
            return undone;
        }
    }
    return {};
}

// What is in an undo's way, told so that one pass of the user's clears it
// all: each entry by its full path, one a line, grouped by what to do with
// it; where the entries may go, and that the staging folder stays as it is.
std::string blockers_text(Blockers blocked, const std::string& install, const std::string& staging) {
    std::sort(blocked.begin(), blocked.end(),
              [](const Blocker& a, const Blocker& b) { return std::tie(a.why, a.path) < std::tie(b.why, b.path); });
    blocked.erase(std::unique(blocked.begin(), blocked.end(),
                              [](const Blocker& a, const Blocker& b) { return a.why == b.why && a.path == b.path; }),
                  blocked.end());
    std::string text;
    for (const auto why : {Blocker::Why::users_entry, Blocker::Why::mount_point, Blocker::Why::not_writable}) {
        std::string lines;
        for (const Blocker& b : blocked) {
            if (b.why == why) lines += "\n  " + utf8_lossy(b.path);
        }
        if (lines.empty()) continue;
        if (!text.empty()) text += "\n";
        switch (why) {
            case Blocker::Why::users_entry:
                text += "安装目录中的以下项目不是这次安装放入的，挡住了要恢复的原有文件：" + lines + "\n请把它们移到 " +
                        utf8_lossy(install) + " 和 " + utf8_lossy(staging) + " 以外的地方。";
                break;
            case Blocker::Why::mount_point:
                text += "以下挂载点挡住了要恢复的原有文件：" + lines + "\n请卸载它们。";
                break;
            case Blocker::Why::not_writable:
                text += "恢复时要改动以下文件夹，但它们不能写入：" + lines + "\n请给它们加上写入权限。";
                break;
        }
    }
    return text;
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
        : walk_(staging / "files", to),
          journal_path_(staging / "journal"),
          replaced_((staging / "replaced").string()),
          device_(journal::device_of(staging.string())) {}

    Result<void> run() {
        if (auto created = journal_.create(journal_path_.string()); !created) return created;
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
        Error failure;
        switch (journal_.complete(failure)) {
            case journal::Writer::Mark::lasting: return {};
            case journal::Writer::Mark::taken_back: return failure;
            case journal::Writer::Mark::left: break;
        }
        left_complete_ = true;
        return fail(failure.message + "（Codex 的新文件都已放好，只是安装日志未能写入磁盘）");
    }

    // Whether run() failed with its mark of completion left in the journal:
    // the merge is done, and stays done.
    bool left_complete() const { return left_complete_; }

    // Puts the install folder back as it was after run() failed, also where
    // the mark of completion was written and taken out again.
    Result<void> undo(const fs::path& staging, const fs::path& to) {
        journal_.close();
        UndoOutcome outcome;
        if (auto undone = undo_merge(staging, to, outcome, true); !undone) {
            if (!outcome.blocked.empty()) return fail(blockers_text(outcome.blocked, to.string(), staging.string()));
            return undone;
        }
        return forget_journal(staging);
    }

private:
    struct Step {
        journal::Kind kind;
        std::string name;
        journal::Identity earlier, package;
        std::uint64_t number = 0;
    };

    // The steps of the folder that the walk has gone into: recorded, synced,
    // then done. Folders on both sides are gone into later.
    Result<void> settle(bool bin) {
        std::vector<Step> steps;
        for (const std::string& name : walk_.names()) {
            const std::string source = walk_.source_in(name), target = walk_.target_in(name);
            const auto package = journal::identity(source);
            if (!package) return os_failure_at(source);
            const auto present = journal::identity(target);
            if (!present) {
                if (errno != ENOENT) return os_failure_at(target);
                steps.push_back({journal::kIn, name, {}, *package});
            } else if (present->type == S_IFDIR) {
                if (!is_folder(source)) {
                    return fail("安装目录中的 " + utf8_lossy(walk_.inside_in(name)) + " 是文件夹，不能换成 ZIP 包中的文件或链接。");
                }
            } else {
                steps.push_back({journal::kSwap, name, *present, *package, swaps_++});
            }
        }
        if (bin) {
            const std::string& folder = walk_.target_folder();
            auto listing = list_folder_at(folder);
            if (!listing) return std::move(listing).take_error();
            for (const auto* names : {&listing->folders, &listing->others}) {
                for (const auto& name : *names) {
                    if (std::binary_search(walk_.names().begin(), walk_.names().end(), name)) continue;
                    const std::string target = walk_.target_in(name);
                    const auto earlier = journal::identity(target);
                    if (!earlier) return os_failure_at(target);
                    // A mount point below a folder would travel with it. A
                    // folder that is a subvolume of its own keeps inode numbers
                    // of its own, which the journal cannot tell from those of
                    // the staging folder's.
                    if (earlier->type == S_IFDIR) {
                        auto mounted = find_mount_point(target);
                        if (!mounted) return failure_at(target, mounted.error());
                        if (*mounted) return fail(utf8_lossy((*mounted)->string()) + " 是挂载点，不会被移动");
                        if (earlier->dev != device_) return fail(utf8_lossy(target) + " 是独立的子卷（如 btrfs 子卷），不会被移动");
                    }
                    steps.push_back({journal::kOut, name, *earlier, {}});
                }
            }
        }
        for (const Step& step : steps) {
            journal_.add({step.kind, walk_.folder(), step.earlier, step.package, step.number, step.name});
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
                default: done = swap(source, target, replaced_ + "/" + std::to_string(step.number)); break;
            }
            if (!done) return step_failed(target, done);
        }
        // The steps last before the merge can be marked complete.
        if (!steps.empty()) {
            for (const std::string* folder : {&walk_.source_folder(), &walk_.target_folder()}) {
                if (auto synced = journal::sync_folder(*folder); !synced) return synced;
            }
        }
        return {};
    }

    // A step that failed on the entry at `target` in the install: its path and
    // the reason. A mount point there is neither moved nor replaced. An overlay
    // without redirect_dir refuses to rename a folder of its lower layer (or
    // one merged with it) with EXDEV.
    static Error step_failed(const std::string& target, const Result<void>& failed) {
        if (is_mount_point(target)) return fail(utf8_lossy(target) + " 是挂载点，不会被移动");
        struct statfs st {};
        if (failed.error() == os_error_text(EXDEV) && is_folder(target) && ::statfs(target.c_str(), &st) == 0 &&
            st.f_type == OVERLAYFS_SUPER_MAGIC) {
            return failure_at(target, "这个文件系统（未开启 redirect_dir 的 overlayfs）不能移动下层中的文件夹");
        }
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
    // hard link `linked_name(saved)` keeps the earlier entry while the new one
    // replaces it in one step; where that cannot be made either (or the new
    // entry is a folder), the earlier entry moves to `saved` first. The two
    // names tell the undo whether the earlier entry was still in its place
    // when the step began.
    static Result<void> swap(const std::string& source, const std::string& target, const std::string& saved) {
        if (exchange_entries(source, target)) return {};
        if (!unsupported(errno)) return os_failure();
        const std::string linked = linked_name(saved);
        if (!is_folder(source) && ::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, linked.c_str(), 0) == 0) {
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
    std::uint64_t device_;  // the staging folder's, and so every entry's that the merge moves
    std::uint64_t swaps_ = 0;
    bool left_complete_ = false;
};

}  // namespace

Result<void> merge_staged(const fs::path& staging, const fs::path& to, std::optional<std::string>& undo_failure) {
    Merge merge(staging, to);
    auto merged = merge.run();
    if (!merged && !merge.left_complete()) {
        if (auto undone = merge.undo(staging, to); !undone) undo_failure = undone.error();
    }
    return merged;
}

// Before anything moves: an existing folder of the install is never replaced
// by a file or a link of the package, no folder that the merge goes into (the
// install folder itself included) is a mount point or lies in another
// subvolume than the staging folder, which nothing can be moved into from the
// staging folder, and no entry at the top of the package has a staging
// folder's name, which could stand for one in the install folder.
Result<void> check_merge(const fs::path& from, const fs::path& to) {
    const std::uint64_t staged = journal::device_of(from.string());
    auto gone_into = [&](const std::string& folder) -> Result<void> {
        if (is_mount_point(folder)) return fail(utf8_lossy(folder) + " 是挂载点，不会向其中移入文件");
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && st.st_dev != staged) return fail(utf8_lossy(folder) + kOtherSubvolume);
        return {};
    };
    if (auto checked = gone_into(to.string()); !checked) return checked;
    SideBySide walk(from, to);
    if (auto started = walk.start(); !started) return started;
    for (const std::string& name : walk.names()) {
        if (name.starts_with(kStagingPrefix)) {
            return fail("ZIP 包中的 " + utf8_lossy(name) + " 与安装用的临时文件夹同名（以 " + std::string(kStagingPrefix) +
                        " 开头），不能放入安装目录");
        }
    }
    while (walk.next()) {
        if (!is_folder(walk.target())) continue;
        if (!is_folder(walk.source())) {
            return fail("安装目录中的 " + utf8_lossy(walk.inside()) + " 是文件夹，不能换成 ZIP 包中的文件或链接。");
        }
        if (auto checked = gone_into(walk.target()); !checked) return checked;
        if (auto went = walk.descend(); !went) return went;
    }
    return {};
}

Result<FolderListing> list_staging_folders(const fs::path& parent) {
    Descriptor folder(::open(parent.c_str(), kOpenFolder));
    if (folder.get() < 0) return fail(path_error_text(parent, errno));
    auto listing = list_folder(folder.get());
    if (!listing) return listing;
    for (auto* names : {&listing->folders, &listing->others}) {
        std::erase_if(*names, [](const std::string& name) { return !name.starts_with(kStagingPrefix); });
    }
    return listing;
}

namespace {

// Removes the entry at `path` with all it holds; true where a mount point or
// a busy entry in it had to stay (a later sweep takes what is left then).
Result<bool> remove_part(const std::string& path) {
    Kept kept = Kept::nothing;
    if (auto removed = remove_tree(path, &kept); !removed) {
        if (kept == Kept::nothing) return std::move(removed).take_error();
        return true;
    }
    return false;
}

// Removes the folders in the folder at `path` that hold no file, deepest
// first, and `path` itself where it is left empty; true where it stays. A
// mount point is not entered.
Result<bool> remove_empty_folders(const std::string& path) {
    if (!path_exists(path, Links::NoFollow)) return false;
    if (is_mount_point(path)) return true;
    auto listing = list_folder_at(path);
    if (!listing) return std::move(listing).take_error();
    bool stays = !listing->others.empty();
    for (const auto& name : listing->folders) {
        auto left = remove_empty_folders(path + "/" + name);
        if (!left) return left;
        stays = stays || *left;
    }
    if (stays) return true;
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return false;
    if (errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY) return true;
    return os_failure_at(path);
}

// The sweep of one staging folder: it removes only what an install put
// there. At its top that is `files`, `replaced`, the journal and `undone`.
// In `replaced`, an entry named after a swap of the journal (its number, with
// "-link" or "-new") that is that swap's earlier entry, or a folder where it
// moved one of the package's. In `files`, where the
// journal holds steps, the merge went into the folders it recorded, and
// every file directly in one of them is a step's entry, the package's or the
// earlier install's, told by its inode number and type: another entry there,
// and a folder that is neither the merge's nor one it had still to go into
// (the install holds none at its place), is not the install's. Without a
// journal, no step ran and no text ever named the folder: `files` is the
// extractors' alone. What is not the install's stays, with the folders on its
// way; the journal is then kept as `undone`, which tells later sweeps that
// whatever `files` and `replaced` still hold is not the install's.
class StagingSweep {
public:
    StagingSweep(fs::path staging, fs::path install) : staging_(std::move(staging)), install_(install.string()) {}

    Result<void> run() {
        if (is_mount_point(staging_)) return {};
        auto listing = list_folder_at(staging_.string());
        if (!listing) return std::move(listing).take_error();
        const auto holds = [&](const std::string& name) {
            return std::find(listing->others.begin(), listing->others.end(), name) != listing->others.end();
        };
        const bool journal_there = holds("journal"), undone_there = !journal_there && holds("undone");
        if (journal_there) {
            if (auto read = read_journal(); !read) return read;
        }
        for (const auto* names : {&listing->folders, &listing->others}) {
            for (const auto& name : *names) {
                const std::string path = (staging_ / name).string();
                Result<void> swept;
                if (name == "journal" || name == "undone") continue;
                if (name == "files" && names == &listing->folders) {
                    swept = undone_there ? Result<void>() : stepped_ ? files(path, "") : part(path);
                    if (swept) swept = empty_folders(path);
                } else if (name == "replaced" && names == &listing->folders) {
                    swept = replaced(path, undone_there);
                } else {
                    kept_ = true;  // not the install's
                }
                if (!swept) return swept;
            }
        }
        const std::string journal = (staging_ / "journal").string(), undone = (staging_ / "undone").string();
        if (kept_) {
            if (journal_there && ::rename(journal.c_str(), undone.c_str()) != 0) return os_failure_at(journal);
            return {};
        }
        for (const std::string* file : {&journal, &undone}) {
            if (::unlink(file->c_str()) != 0 && errno != ENOENT) return os_failure_at(*file);
        }
        if (::rmdir(staging_.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST && errno != EBUSY) {
            return os_failure_at(staging_.string());
        }
        return {};
    }

private:
    struct Step {
        std::vector<journal::Identity> ids;  // its entries, the earlier and the package's
        bool package_folder = false;         // the package's entry is a folder (made anew where taken back)
    };

    // The swap numbered `n` of the journal, as `replaced` names it, or none.
    const Step* swap_named(const std::string& name, std::string_view& rest) const {
        const std::size_t digits = name.find_first_not_of("0123456789");
        if (digits == 0 || (digits == std::string::npos && name.size() > 19) || (digits != std::string::npos && digits > 19)) {
            return nullptr;
        }
        rest = std::string_view(name).substr(std::min(digits, name.size()));
        const auto found = swaps_.find(std::stoull(name.substr(0, digits)));
        return found == swaps_.end() ? nullptr : &found->second;
    }

    Result<void> read_journal() {
        auto opened = journal::Reader::open((staging_ / "journal").string());
        if (!opened) return std::move(opened).take_error();
        if (!*opened) return {};
        journal::Reader& reader = **opened;
        device_ = journal::device_of(staging_.string());
        journal::Record r;
        std::vector<journal::Record> below;
        for (;;) {
            auto more = reader.previous(r, below);
            if (!more) return fail("读取 " + utf8_lossy((staging_ / "journal").string()) + " 失败：" + more.error());
            if (!*more) break;
            stepped_ = true;
            Step& step = steps_[reader.relative(r.folder, r.name)];
            for (const journal::Identity* id : {&r.earlier, &r.package}) {
                if (id->type != 0) step.ids.push_back(*id);
            }
            step.package_folder = step.package_folder || r.package.type == S_IFDIR;
            if (r.kind == journal::kSwap) swaps_[r.number] = step;
        }
        for (std::uint64_t k = 0; k < reader.folders().size(); ++k) gone_into_.insert(journal::folder_path(reader.folders(), k));
        return {};
    }

    Result<void> part(const std::string& path) {
        auto left = remove_part(path);
        if (!left) return std::move(left).take_error();
        kept_ = kept_ || *left;
        return {};
    }

    Result<void> empty_folders(const std::string& path) {
        auto left = remove_empty_folders(path);
        if (!left) return std::move(left).take_error();
        kept_ = kept_ || *left;
        return {};
    }

    bool is_steps(const std::string& path, const Step& step) const {
        return std::any_of(step.ids.begin(), step.ids.end(),
                           [&](const journal::Identity& id) { return journal::is_earlier(path, id, device_); });
    }

    // The folder at `path` in `files`, one that the merge went into ("a/b/"
    // inside the install).
    Result<void> files(const std::string& path, const std::string& inside) {
        if (is_mount_point(path)) {
            kept_ = true;
            return {};
        }
        auto listing = list_folder_at(path);
        if (!listing) return std::move(listing).take_error();
        for (const auto& name : listing->folders) {
            const std::string entry = path + "/" + name, at = inside + name;
            if (gone_into_.count(at + "/")) {
                if (auto swept = files(entry, at + "/"); !swept) return swept;
                continue;
            }
            const auto step = steps_.find(at);
            const bool ours = step != steps_.end() ? step->second.package_folder || is_steps(entry, step->second)
                                                   : is_folder(install_ + "/" + at);
            if (!ours) kept_ = true;
            else if (auto swept = part(entry); !swept) return swept;
        }
        for (const auto& name : listing->others) {
            const std::string entry = path + "/" + name;
            const auto step = steps_.find(inside + name);
            if (step == steps_.end() || !is_steps(entry, step->second)) kept_ = true;
            else if (auto swept = part(entry); !swept) return swept;
        }
        return {};
    }

    Result<void> replaced(const std::string& path, bool undone) {
        auto listing = list_folder_at(path);
        if (!listing) return std::move(listing).take_error();
        for (const auto* names : {&listing->folders, &listing->others}) {
            for (const auto& name : *names) {
                const std::string entry = path + "/" + name;
                std::string_view rest;
                const Step* swap = undone ? nullptr : swap_named(name, rest);
                const bool ours = swap != nullptr && ((rest.empty() || rest == "-link") ? is_steps(entry, *swap)
                                                      : rest == "-new" ? swap->package_folder && names == &listing->folders
                                                                       : false);
                if (!ours) kept_ = true;
                else if (auto swept = part(entry); !swept) return swept;
            }
        }
        return empty_folders(path);
    }

    fs::path staging_;
    std::string install_;
    std::uint64_t device_ = 0;
    std::map<std::string, Step> steps_;    // by the entry's path inside the install
    std::map<std::uint64_t, Step> swaps_;  // by the swap's number
    std::set<std::string> gone_into_;      // "a/b/", "" the top
    bool stepped_ = false;                 // the journal holds a step
    bool kept_ = false;                    // something that is not the install's stays
};

}  // namespace

Result<void> sweep_staging_folder(const fs::path& staging, const fs::path& install) {
    return StagingSweep(staging, install).run();
}

Result<void> restore_interrupted_merge(const fs::path& parent, const fs::path& install) {
    auto listing = list_staging_folders(parent);
    if (!listing) return fail("恢复上次中断的 Codex 安装失败：" + listing.error());
    for (const auto& name : listing->folders) {
        const fs::path left = parent / name;
        UndoOutcome outcome;
        auto undone = undo_merge(left, install, outcome);
        // What the undo moved reaches the disk before the sweep removes anything.
        if (undone) undone = sync_file_system(left.string());
        if (undone) continue;
        const std::string shown = utf8_lossy(left.string());
        const std::string keep = shown + " 中保存着要恢复的原有文件，请保持原样，不要删除它，也不要往里面放东西。";
        std::string text = "恢复上次中断的 Codex 安装失败：";
        if (!outcome.blocked.empty()) {
            text += blockers_text(outcome.blocked, install.string(), shown) + "\n";
            text += outcome.moved_some ? "安装目录只恢复了一部分。处理后请重试，下次安装时会先把它恢复完。" : "处理后请重试。";
            return fail(text + keep);
        }
        text += undone.error() + "。";
        if (outcome.unreadable) {
            return fail(text + "安装目录和 " + shown + " 都没有改动，" + shown +
                        " 中保存着中断前的原有文件。如果不需要恢复它们，可以把 " + shown + " 和 " +
                        utf8_lossy(install.string()) + " 一起移到别处，然后重新安装。");
        }
        if (outcome.moved_some) {
            return fail(text + "安装目录只恢复了一部分。请解决上面的问题（例如腾出磁盘空间）后重试，下次安装时会先把它恢复完。" + keep);
        }
        return fail(text + "安装目录还没有恢复任何文件。请解决上面的问题后重试。" + keep);
    }
    return {};
}

}  // namespace ambrel
