// Small helpers that the install and its merge share for entries of the file
// system. Error texts are the operating system's text followed by
// " (os error N)".
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "common/result.hpp"
#include "common/text.hpp"
#include "common/tree.hpp"

namespace ambrel {

// The failure that errno tells of.
inline Error os_failure() { return fail(os_error_text(errno)); }

// The failure that errno tells of, on the entry at `path`: "<path>：<text>".
inline Error os_failure_at(const std::string& path) { return fail(utf8_lossy(path) + "：" + os_error_text(errno)); }

// A failure `text` on the entry at `path`.
inline Error failure_at(const std::string& path, const std::string& text) {
    return fail(utf8_lossy(path) + "：" + text);
}

// Whether a folder itself stands at `path` (a link to one is no folder).
inline bool is_folder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Syncs the file system that the folder at `path` lies on (the install
// folder's and its staging folders'); a failure names the folder.
inline Result<void> sync_file_system(const std::string& path) {
    Descriptor folder(::open(path.c_str(), kOpenFolder));
    if (folder.get() < 0 || ::syncfs(folder.get()) != 0) return os_failure_at(path);
    return {};
}

}  // namespace ambrel
