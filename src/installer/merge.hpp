// The merge of a staged tree into the install folder. An installation works in
// a staging folder beside the install folder (named kStagingPrefix and six
// characters): the extractors write to its `files`, the merge keeps its journal
// in `journal` and, where the file system cannot swap two entries, what it
// replaces in `replaced`. Every step of a merge is in the journal before it
// runs, so a merge that ends part way is undone from it: at once when it
// fails, by the next install when the program was killed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ambrel {

inline constexpr std::string_view kStagingPrefix = ".Codex-staging-";

// Before anything moves: an existing folder of the install is never replaced
// by a file or a link of the package.
Result<void> check_merge(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves everything in `staging`'s `files` into the install folder `to`,
// merging folders with folders; what the package brings takes the place of a
// file or link that was there in one step, and `bin` ends up holding the
// package's entries only. A merge that fails is undone at once and fails with
// its reason; where that undo fails too, its reason is in `undo_failure` and
// the staging folder holds what the next install needs to finish it.
Result<void> merge_staged(const std::filesystem::path& staging, const std::filesystem::path& to,
                          std::optional<std::string>& undo_failure);

// Under the install lock, before the sweep of staging folders: a merge that a
// killed install left part way is undone, so that the install folder is the
// earlier install again and the sweep removes only what no undo needs. A
// staging folder whose undo fails stays, and so does every other: the install
// fails with the reason.
Result<void> restore_interrupted_merge(const std::filesystem::path& parent, const std::filesystem::path& install);

}  // namespace ambrel
