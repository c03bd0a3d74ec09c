// File helpers: the atomic whole-file write used by every rewrite, whole-file
// reads, and SHA-256 of a file. Error texts are the operating system's text
// followed by " (os error N)"; where a file or folder could not be locked,
// opened or made, its path and ": " come first (path_error_text).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ambrel {

enum class Links { Follow, NoFollow };

// The status of what stands at `path` (stat, or lstat with Links::NoFollow), or
// none when nothing can be found there. A path that holds a NUL names no file
// (the system call would see only the part before it): none.
std::optional<struct stat> path_status(const std::filesystem::path& path, Links links = Links::Follow);

inline bool path_exists(const std::filesystem::path& path, Links links = Links::Follow) {
    return path_status(path, links).has_value();
}

// The text for a failure with `err` to lock, open or make what is at `path`:
// the path (bytes that are not UTF-8 replaced), ": " and the system's text.
std::string path_error_text(const std::filesystem::path& path, int err);

// Creates `dir` and any missing parent folders. Parents get the usual mode; `dir`
// itself, when it is created here, gets `mode` (an existing folder is left as it
// is). Something other than a folder in the way fails as not a folder
// (ENOTDIR). The error names the folder that could not be made (path_error_text).
Result<void> create_dir_all(const std::filesystem::path& dir, mode_t mode = 0777);

struct AtomicWriteOptions {
    // Mode for a file that does not exist yet, with the user's umask applied (an
    // existing file keeps its own mode).
    mode_t new_file_mode = 0644;
    // When set, the written file gets exactly this mode, whatever it had before
    // (used for files that hold secrets).
    std::optional<mode_t> force_mode;
};

// Writes `data` to a temporary file in the target's folder, flushes it to disk and
// renames it over the target, so a crash never leaves a half-written file. A
// symlinked target is replaced at its resolved path. A file that cannot be made
// there names the folder (as create_temporary_file).
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view data,
                               const AtomicWriteOptions& options = {});

// The path that write_file_atomic writes for `target`: links followed to the end.
std::filesystem::path resolve_symlinks(std::filesystem::path target);

// Temporary files for a file named `name` (the atomic write's, a backup's copy)
// are made in the same folder as ".<name>.tmp-" and six random characters. Each
// is held locked while its writer lives, so that one left by a writer that died
// can be told apart from one still being written.
struct TemporaryFile {
    int fd = -1;
    std::filesystem::path path;
};

// A write past the file size limit (RLIMIT_FSIZE) raises SIGXFSZ, whose default
// action ends the program before the write can fail with EFBIG and the writer
// can undo what it did. Where the signal still has that default, this puts a
// handler that does nothing in its place, for the whole program (which no
// started program inherits): every write then fails with its error. Called
// before each command runs; only the first call changes anything.
void let_writes_fail_at_the_size_limit();

// Creates a new temporary file for `name` in `dir` with `mode` (the umask applies),
// open for writing and locked. A failure names the folder that the file could
// not be made in (its own name is random, and gone).
Result<TemporaryFile> create_temporary_file(const std::filesystem::path& dir, std::string_view name, mode_t mode);
// The same for a caller that names its temporary files itself: `prefix` and
// six random characters.
Result<TemporaryFile> create_temporary_file_with_prefix(const std::filesystem::path& dir, std::string_view prefix,
                                                        mode_t mode);

// Removes the temporary files for `name` in `dir` that no live writer holds: what
// an interrupted write left behind. Nothing else in the folder is touched.
void remove_stale_temporaries(const std::filesystem::path& dir, std::string_view name);

// Removes the regular file `name` in the folder `dir_fd` unless a writer holds
// its lock (as every temporary file made here is held while it is written);
// anything else at the name is left alone. Best effort. False, with errno set,
// when the file could not be opened to look at its lock.
bool remove_unheld_file(int dir_fd, const char* name);

// Takes an exclusive advisory lock on `fd`, trying again for up to `wait` while
// another holds it: 0, EWOULDBLOCK when the other kept it that long,
// ECANCELED when the program ends meanwhile (cancel::request), or the errno of
// a failure.
int lock_within(int fd, std::chrono::milliseconds wait);

// Opens `path` to hold an advisory lock on: created owner-only when missing,
// without blocking; one the user may not write to (another user's file, a
// read-only one) is opened for reading only, which a lock holds on as well.
// Only a regular file serves: a link, a folder, a FIFO, a socket or a device at
// the name is refused (a link is never followed). What stands there is looked
// at before the open, so such an entry is refused unopened; one put there in
// the instant between that look and the open is opened (without blocking, never
// as the controlling terminal) and closed again at once, never read, written or
// locked. -1 with errno set on failure (EINVAL for what is no regular file).
int open_lock_file(const std::filesystem::path& path);

// The text for a lock file at `path` that open_lock_file or lock_file could not
// open or lock with `err`: when anything but a regular file stands at the name,
// the path and what it is ("<path> 是符号链接", "<path> 是文件夹", "<path> 不是普通文件"),
// else path_error_text.
std::string lock_file_error_text(const std::filesystem::path& path, int err);

// An exclusive advisory lock (flock) on the file `path`, taken within `wait`:
// gives the descriptor that holds it (released when it is closed, also when the
// program ends however it ends; no child inherits it), or -1 with errno set,
// EWOULDBLOCK when another holder kept it for all of `wait`. The file is opened
// as open_lock_file opens it.
int lock_file(const std::filesystem::path& path, std::chrono::milliseconds wait);

// Writes every byte to `fd`, continuing short writes. The error is the
// system's text, or kNothingWritten for a write that wrote nothing and
// reported no error.
inline constexpr const char* kNothingWritten = "系统没有写入任何数据，也没有报告原因（write 返回 0）";
Result<void> write_all(int fd, const char* data, std::size_t size);

// Reads a whole file. The error carries errno in `errno_value` (ENOENT for a
// missing file); one that could not be opened is named (path_error_text).
struct ReadError {
    int errno_value;
    std::string message;
};
std::optional<std::string> read_file(const std::filesystem::path& path, ReadError* error);

// Opens `path` for reading only when it is a regular file (links followed, or
// with Links::NoFollow a link refused like any other entry): a FIFO, device,
// socket or refused link is refused without being waited on (unopened when it
// stands there as the path is looked at, else opened without blocking and
// closed again at once, as open_lock_file does), with errno_value EINVAL and
// the text kNotARegularFile; a folder with EISDIR, and
// every other failure with the errno of the system, with path_error_text.
// Gives the descriptor, or -1 with `error` set.
inline constexpr const char* kNotARegularFile = "不是普通文件";
int open_regular_file(const std::filesystem::path& path, ReadError* error, Links links = Links::Follow);

// Reads a whole regular file (as open_regular_file) of at most `max_size` bytes;
// a larger one, whatever size it claims, is refused with errno_value EFBIG and
// the text "文件大于 " and the cap ("4 MiB").
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_size,
                                             ReadError* error);

// SHA-256 of a regular file read in 64 KiB blocks, as lower-case hexadecimal.
// The file is opened as open_regular_file with Links::NoFollow, so a FIFO
// never holds the caller up; a link, a folder ("<path>: Is a directory …") or
// any other entry that is not a regular file (kNotARegularFile) fails at the
// open step. On failure `failed_step` (when given) tells whether opening or
// reading failed.
enum class FileStep { open, read };
Result<std::string> sha256_file(const std::filesystem::path& path, FileStep* failed_step = nullptr);

// Incremental SHA-256 for data that streams through (downloads).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    std::string hex_digest();  // finishes the digest

private:
    void* ctx_;
};

}  // namespace ambrel
