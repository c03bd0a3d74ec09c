#include "common/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/tree.hpp"

namespace ambrel::download {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBuffer = 64 * 1024;

Outcome failed(Step step, std::string detail) {
    Outcome out;
    out.step = step;
    out.detail = std::move(detail);
    return out;
}

// Whether a file of the target's name could later be renamed into place: the
// name fits the folder's limit and no folder stands there. 0 or an errno.
int check_target_name(const fs::path& target) {
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    if (name_max <= 0) name_max = NAME_MAX;
    if (target.filename().string().size() > static_cast<std::size_t>(name_max)) return ENAMETOOLONG;
    if (const auto st = path_status(target, Links::NoFollow); st && S_ISDIR(st->st_mode)) return EISDIR;
    return 0;
}

constexpr std::size_t kDigestDigits = 24;
constexpr std::size_t kRandomChars = 6;
// The one fixed temporary name of earlier versions: the prefix and this.
constexpr std::string_view kEarlierSuffix = "partial";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_letter_or_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `name` is one of a download's temporary names, whatever its target:
// a temporary prefix (".", 24 hexadecimal digits, ":") and six letters or
// digits, or the earlier versions' "partial".
bool is_temporary_name(std::string_view name) {
    constexpr std::size_t prefix_size = 1 + kDigestDigits + 1;
    if (name.size() <= prefix_size || name.front() != '.' || name[prefix_size - 1] != ':') return false;
    if (!std::all_of(name.begin() + 1, name.begin() + prefix_size - 1, is_hex_digit)) return false;
    const std::string_view rest = name.substr(prefix_size);
    return rest == kEarlierSuffix ||
           (rest.size() == kRandomChars && std::all_of(rest.begin(), rest.end(), is_letter_or_digit));
}

// Removes what stands at the temporary names of downloads in `dir`, whatever
// target they were for, but a regular file whose lock another download holds:
// that download is still writing it. What a download that died left is
// unlocked, since its lock went with it. A file that this user cannot open
// tells nothing of its lock: one of this user's own is no download of this
// user in progress and goes, another user's may be that user's download and
// stays. Nothing else in the folder is looked at: finished files and whatever
// else is there stay. Best effort: what cannot be removed (a mount point and
// what lies above it included) stays, and never holds a download up, since
// each writes a name of its own.
void remove_left_temporaries(const fs::path& dir) {
    const Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return;
    auto listing = list_folder(folder.get());
    if (!listing) return;
    for (const auto& name : listing->folders) {
        if (is_temporary_name(name)) (void)remove_tree(dir / name);
    }
    for (const auto& name : listing->others) {
        if (!is_temporary_name(name)) continue;
        struct stat there {};
        if (::fstatat(folder.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(there.st_mode)) {
            if (!remove_unheld_file(folder.get(), name.c_str()) && (errno == EACCES || errno == EPERM) &&
                there.st_uid == ::geteuid()) {
                ::unlinkat(folder.get(), name.c_str(), 0);
            }
        } else {
            // A link, FIFO, socket or device: removed without being opened.
            ::unlinkat(folder.get(), name.c_str(), 0);
        }
    }
}

// Reports progress by the caller's cadence, at most once per interval.
class Reporter {
public:
    Reporter(const Options& options, const Progress& progress, std::optional<std::uint64_t> total)
        : options_(options), progress_(progress), total_(total) {}

    void after_read(std::uint64_t downloaded) {
        if (!progress_) return;
        const bool at_total = total_ && downloaded == *total_;
        const bool due = !total_ || options_.progress_step == 0 || at_total ||
                         downloaded - last_count_ >= options_.progress_step;
        if (!due) return;
        const auto now = Clock::now();
        if (!at_total && reported_ && now - last_time_ < options_.min_report_interval) return;
        report(downloaded, now);
    }

    void at_end(std::uint64_t downloaded) {
        if (!progress_) return;
        if (options_.report_end || downloaded != last_count_) report(downloaded, Clock::now());
    }

private:
    void report(std::uint64_t downloaded, Clock::time_point now) {
        progress_(downloaded, total_);
        reported_ = true;
        last_count_ = downloaded;
        last_time_ = now;
    }

    const Options& options_;
    const Progress& progress_;
    std::optional<std::uint64_t> total_;
    bool reported_ = false;
    std::uint64_t last_count_ = 0;
    Clock::time_point last_time_{};
};

}  // namespace

struct Fetch {
    static void finish(File& file, std::string sha256, std::uint64_t size, std::optional<std::uint64_t> total) {
        file.sha256_ = std::move(sha256);
        file.size_ = size;
        file.total_ = total;
    }
    static int fd(const File& file) { return file.fd_; }
};

File::File(fs::path target, fs::path temporary, int fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

File::~File() {
    // Removed while it is still locked, so that no sweep takes another file for it.
    if (!committed_) ::unlink(temporary_.c_str());
    if (fd_ >= 0) ::close(fd_);
}

Result<void> File::commit(mode_t mode) {
    if (fd_ < 0) return fail(os_error_text(EBADF));
    if (::fchmod(fd_, mode) != 0) return fail(os_error_text(errno));
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(os_error_text(errno));
    committed_ = true;
    guard_.release();
    // The body was flushed before; closing lets go of the lock and of the
    // last descriptor that writes the file (one that would keep it from being started).
    ::close(std::exchange(fd_, -1));
    const fs::path dir = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::string temporary_prefix_for(const fs::path& target) {
    // Short whatever the target's length, so that a name near the limit still has temporary ones.
    Sha256 hash;
    const std::string name = target.filename().string();
    hash.update(name.data(), name.size());
    return "." + hash.hex_digest().substr(0, kDigestDigits) + ":";
}

Outcome fetch(const std::string& url, const fs::path& target, const Options& options, const Progress& progress) {
    // Held before the file is made, so that the program's end waits for its removal.
    const cancel::Guard guard;
    if (cancel::requested()) return failed(Step::request, cancel::kCancelledText);
    // The file first: a name that cannot be made fails before anything is requested.
    if (const int err = check_target_name(target)) return failed(Step::create, path_error_text(target, err));
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    remove_left_temporaries(dir);
    auto temporary = create_temporary_file_with_prefix(dir, temporary_prefix_for(target), 0600);
    if (!temporary) return failed(Step::create, temporary.error());
    auto file = std::make_unique<File>(target, temporary->path, temporary->fd);

    auto client = http::Client::create(options.client);
    if (!client) return failed(Step::client, client.error());
    auto response = client->get(url);
    if (!response) return failed(Step::request, response.error());
    if (!response->success()) return failed(Step::status, http::status_text(response->status()));
    const std::optional<std::uint64_t> total = response->content_length();

    Reporter reporter(options, progress, total);
    Sha256 hash;
    std::vector<char> buffer(kBuffer);
    std::uint64_t downloaded = 0;
    for (;;) {
        if (cancel::requested()) return failed(Step::read, cancel::kCancelledText);
        auto n = response->read(buffer.data(), buffer.size());
        if (!n) return failed(Step::read, n.error());
        if (*n == 0) break;
        if (total && downloaded + *n > *total) {
            return failed(Step::read, "the body is longer than its Content-Length of " + std::to_string(*total) +
                                          " bytes");
        }
        if (!total && downloaded + *n > options.max_unsized_body) {
            return failed(Step::read, "a body without Content-Length may not exceed " +
                                          std::to_string(options.max_unsized_body) + " bytes");
        }
        if (auto written = write_all(Fetch::fd(*file), buffer.data(), *n); !written) {
            return failed(Step::write, written.error());
        }
        hash.update(buffer.data(), *n);
        downloaded += *n;
        reporter.after_read(downloaded);
    }
    if (::fsync(Fetch::fd(*file)) != 0) return failed(Step::write, os_error_text(errno));
    reporter.at_end(downloaded);
    Fetch::finish(*file, hash.hex_digest(), downloaded, total);
    Outcome out;
    out.file = std::move(file);
    return out;
}

}  // namespace ambrel::download
