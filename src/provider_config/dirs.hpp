// Folder creation shared by the Codex configuration writer and the provider list.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "common/result.hpp"

namespace ambrel {

// Creates `dir` and any missing parent folders. Parents get the usual mode; `dir`
// itself, when it is created here, gets `mode` (an existing folder is left as it
// is). Something other than a folder in the way fails. The error names the
// folder that could not be made (path_error_text).
Result<void> create_dir_all(const std::filesystem::path& dir, mode_t mode);

}  // namespace ambrel
