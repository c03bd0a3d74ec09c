// The one download path of the program: streams an HTTP response body into a
// file, used by the Codex installer and by the self-update.
//
//   * The file is made before the request, so a name that cannot be created
//     fails at once: the target's name is checked (too long, a folder in the
//     way) and the temporary file is created beside it.
//   * Every download writes a temporary file of its own: the target's
//     temporary prefix (temporary_prefix_for: short whatever the target's
//     length, and holding a ":", which both callers' file names never contain)
//     and six random characters, made O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0600
//     until the caller commits it with the mode it wants. The download holds
//     it under an advisory lock until it is committed or removed, so two
//     downloads of one target never write one file, and each commits exactly
//     the bytes that it wrote and hashed.
//   * Before it makes its file, a download removes what stands in its folder
//     at the temporary names of downloads, whatever their target, and no
//     download in progress holds: the file of a download that a crash or a
//     kill ended (also the one fixed name that earlier versions used, the
//     prefix and "partial"), or anything else put there (a link removed, never
//     followed; a folder with all it holds). A file that this user cannot open
//     goes only when it is this user's own: another user's may be that user's
//     download. Every other name in the folder (the finished files among them)
//     is left alone. So nothing at those names holds a download up or piles up
//     there.
//   * The body is hashed (SHA-256) while it streams, then fsync'd. A body longer
//     than its Content-Length, or one without a length longer than
//     `max_unsized_body`, is stopped with an error.
//   * When the program ends (cancel::request: the window closed, SIGTERM or
//     SIGINT to the headless runner), the download stops between two reads or
//     while it waits for bytes, and fails. It holds a cancel::Guard from
//     before it makes its file until the file is committed or removed, so the
//     ending program can wait for the removal.
//   * On every failure, and when the caller does not commit, the temporary file
//     is removed: nothing is left behind but what a crash or a kill
//     interrupts, which goes with the next download into that folder.
//
// Progress: the caller's cadence (`progress_step` bytes when the length is
// known, else every read), but never more than one report per
// `min_report_interval`; the first report, the one that reaches the announced
// length and the final one always go out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/cancel.hpp"
#include "common/http_client.hpp"
#include "common/result.hpp"

namespace ambrel::download {

// The most a body without a Content-Length may bring: 4 GiB, far above any
// package, far below a full disk.
inline constexpr std::uint64_t kMaxUnsizedBody = std::uint64_t{4} << 30;

// Which step of a download failed; the callers word each in their own texts.
enum class Step {
    create,   // the target's name is unusable, or the temporary file cannot be made (the path, ": ", OS text)
    client,   // the HTTP client cannot be built (client text)
    request,  // no response head (client text), or the program ends first (cancel::kCancelledText)
    status,   // the final status is outside 200-299 (status code and reason phrase)
    read,     // reading the body failed, it is too long or the program ends (client text or our own)
    write,    // writing or flushing the file failed (OS text, or write_all's own)
};

struct Options {
    http::ClientOptions client;
    // With a known length: report after at least this many bytes (0: after every read).
    std::uint64_t progress_step = 0;
    // Report once more when the body has ended, even when the last read was reported.
    bool report_end = false;
    std::chrono::milliseconds min_report_interval{100};
    std::uint64_t max_unsized_body = kMaxUnsizedBody;
};

using Progress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// A complete body in its temporary file, flushed to disk and held locked.
// Removed when this is destroyed without a successful commit().
class File {
public:
    File(std::filesystem::path target, std::filesystem::path temporary, int fd);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& temporary() const { return temporary_; }
    const std::string& sha256() const { return sha256_; }  // lower-case hex
    std::uint64_t size() const { return size_; }
    std::optional<std::uint64_t> total() const { return total_; }

    // Gives the file `mode` and renames it over the target (the rename is then
    // made durable); its lock is let go after the rename, and the file is
    // closed. The error is the operating system's text.
    Result<void> commit(mode_t mode);

private:
    friend struct Fetch;
    std::filesystem::path target_, temporary_;
    int fd_ = -1;
    bool committed_ = false;
    std::string sha256_;
    std::uint64_t size_ = 0;
    std::optional<std::uint64_t> total_;
    // Let go at the commit, or once the destructor has removed the file.
    cancel::Guard guard_;
};

struct Outcome {
    std::unique_ptr<File> file;  // set on success
    Step step = Step::create;    // on failure: the step that failed
    std::string detail;          // on failure: its text
    explicit operator bool() const { return file != nullptr; }
};

// The first 26 bytes of the names of `target`'s temporary files: a ".", 24
// hexadecimal digits of the SHA-256 of its name and a ":".
std::string temporary_prefix_for(const std::filesystem::path& target);

// Downloads `url` into a temporary file for `target` (whose folder exists).
Outcome fetch(const std::string& url, const std::filesystem::path& target, const Options& options,
              const Progress& progress);

}  // namespace ambrel::download
