// The merge of a staged tree into the install folder.
//
// The staging folder: an installation works in a folder beside the install
// folder, named kStagingPrefix and six characters, on the same file system
// (inside the install folder where that is a btrfs subvolume of its own, since
// btrfs renames nothing from one subvolume into another):
// - `files`: the extractors write the package's tree here; the merge moves it
//   into the install folder, and what it takes out of the install (the
//   earlier entries it replaces, and in `bin` the earlier versions' folders)
//   takes the package's place here;
// - `journal`: every step of the merge, synced before the step runs (see
//   journal.hpp), so that a merge that ends part way is undone from it: at
//   once when it fails, by the next install when the program was killed or
//   the machine stopped;
// - `replaced`: where the file system cannot swap two entries, the earlier
//   entry that a step replaces, by the step's number.
// An install that ends removes its staging folder, unless an undo still needs
// it; the next install, under the install lock, finishes any undo, then
// removes every staging folder left.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/tree.hpp"

namespace ambrel {

inline constexpr std::string_view kStagingPrefix = ".Codex-staging-";

// Before anything moves: an existing folder of the install is never replaced
// by a file or a link of the package, no folder that the merge goes into is a
// mount point ("<path> 是挂载点，不会向其中移入文件") or lies in another
// subvolume than `from` ("<path> 是独立的子卷（如 btrfs 子卷），文件不能移入其中"),
// and no entry at the top of the package is named as a staging folder.
Result<void> check_merge(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves everything in `staging`'s `files` into the install folder `to`,
// merging folders with folders; what the package brings takes the place of a
// file or link that was there in one step, and `bin` ends up holding the
// package's entries only (an earlier folder there that is a subvolume of its
// own fails the merge: "<path> 是独立的子卷（如 btrfs 子卷），不会被移动"). A
// merge that fails is undone at once and fails with
// its reason; where that undo fails too, its reason is in `undo_failure` and
// the staging folder holds what the next install needs to finish it. A merge
// whose every step was done but whose mark of completion could neither reach
// the disk nor be taken out again fails and stays done.
Result<void> merge_staged(const std::filesystem::path& staging, const std::filesystem::path& to,
                          std::optional<std::string>& undo_failure);

// The entries in `parent` (beside the install folder, or in it) whose names
// are those of staging folders.
Result<FolderListing> list_staging_folders(const std::filesystem::path& parent);

// Under the install lock, before the sweep of staging folders: a merge that a
// killed install left part way is undone, so that the install folder is the
// earlier install again (with what the user changed since kept where it
// stands) and the sweep removes only what no undo needs. An undo is refused,
// moving nothing, where an entry that is not the merge's stands where an
// earlier entry must go back (the text names it), and where the journal
// cannot be read whole; that staging folder stays, and so does every other:
// the install fails with the reason.
Result<void> restore_interrupted_merge(const std::filesystem::path& parent, const std::filesystem::path& install);

// After the undo, under the install lock: removes what an install put in the
// staging folder `staging`, and the folder itself once nothing else is left.
// Whatever else stands in it (the user may have put an entry there) stays,
// with the folders on its way, and the folder keeps its journal as `undone`,
// so that no later sweep takes those entries for the install's. A mount point
// in it, or a busy entry, stays too and is no failure: every install works in
// a staging folder of a new name.
Result<void> sweep_staging_folder(const std::filesystem::path& staging, const std::filesystem::path& install);

}  // namespace ambrel
