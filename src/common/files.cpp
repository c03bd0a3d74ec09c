#include "common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/cancel.hpp"
#include "common/text.hpp"

namespace ambrel {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempRandomChars = 6;

std::string temporary_prefix(std::string_view name) {
    std::string prefix = ".";
    prefix.append(name);
    prefix.append(kTempMarker);
    return prefix;
}

std::string random_suffix() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    std::string out;
    for (std::size_t k = 0; k < kTempRandomChars; ++k) out += kChars[pick(rng)];
    return out;
}

// Reads `fd` to its end in 64 KiB blocks, handing each block to `sink`, or until
// a sink that gives a bool gives false; closes `fd`. Returns 0 or the errno of
// the failed read.
template <class Sink>
int read_blocks(int fd, Sink&& sink) {
    std::vector<char> buf(kBlock);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        if constexpr (std::is_same_v<decltype(sink(buf.data(), std::size_t{})), bool>) {
            if (!sink(buf.data(), static_cast<std::size_t>(n))) break;
        } else {
            sink(buf.data(), static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return 0;
}

void ignore_signal(int) {}

}  // namespace

void let_writes_fail_at_the_size_limit() {
    // Unlike SIG_IGN, a caught signal goes back to its default in any program
    // started later, so no child inherits this.
    static const bool installed = [] {
        struct sigaction current {};
        if (::sigaction(SIGXFSZ, nullptr, &current) != 0) return false;
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return false;
        struct sigaction quiet {};
        quiet.sa_handler = ignore_signal;
        sigemptyset(&quiet.sa_mask);
        quiet.sa_flags = SA_RESTART;
        return ::sigaction(SIGXFSZ, &quiet, nullptr) == 0;
    }();
    (void)installed;
}

std::filesystem::path resolve_symlinks(std::filesystem::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> buf(PATH_MAX + 1);
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
        if (n < 0) return path;
        std::filesystem::path link(std::string(buf.data(), static_cast<std::size_t>(n)));
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return path;
}

Result<TemporaryFile> create_temporary_file(const std::filesystem::path& dir, std::string_view name, mode_t mode) {
    return create_temporary_file_with_prefix(dir, temporary_prefix(name), mode);
}

Result<TemporaryFile> create_temporary_file_with_prefix(const std::filesystem::path& dir, std::string_view prefix,
                                                        mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path = dir / (std::string(prefix) + random_suffix());
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(path_error_text(dir, errno));
        }
        // A sweep may have taken the file for a stale one between its creation and
        // the lock; then it is gone from the folder and another name is tried.
        struct stat st;
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return fail(path_error_text(dir, err));
        }
        if (st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        return TemporaryFile{fd, path};
    }
    return fail(path_error_text(dir, EEXIST));
}

void remove_stale_temporaries(const std::filesystem::path& dir, std::string_view name) {
    const std::string prefix = temporary_prefix(name);
    const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    DIR* listing = ::fdopendir(dfd);
    if (!listing) {
        ::close(dfd);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name.size() != prefix.size() + kTempRandomChars || !entry_name.starts_with(prefix)) continue;
        remove_unheld_file(dfd, entry->d_name);
    }
    ::closedir(listing);
}

bool remove_unheld_file(int dir_fd, const char* name) {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Its writer's lock is released when the writer ends, however it ends; a
    // writer renames or removes its file before it lets go of the lock, so the
    // name must still lead to the file that was locked.
    struct stat locked {}, now {};
    if (::fstat(fd, &locked) == 0 && S_ISREG(locked.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && locked.st_dev == now.st_dev &&
        locked.st_ino == now.st_ino) {
        ::unlinkat(dir_fd, name, 0);
    }
    ::close(fd);
    return true;
}

int open_lock_file(const std::filesystem::path& path) {
    // Looked at before the open, so a FIFO or device standing there is not
    // opened, and again through the descriptor, since the name may change in
    // between (what was put there then is opened, without blocking, and closed).
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        const int refused = errno;
        fd = ::open(path.c_str(), O_RDONLY | kFlags);
        // Not there at all: the folder refused to make it.
        if (fd < 0 && errno == ENOENT) errno = refused;
    }
    if (fd < 0) return -1;
    struct stat opened {};
    const int err = ::fstat(fd, &opened) != 0 ? errno : S_ISREG(opened.st_mode) ? 0 : EINVAL;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::string lock_file_error_text(const std::filesystem::path& path, int err) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return path_error_text(path, err);
    const std::string shown = utf8_lossy(path.string());
    if (S_ISLNK(st.st_mode)) return shown + " 是符号链接";
    if (S_ISDIR(st.st_mode)) return shown + " 是文件夹";
    return shown + " 不是普通文件";
}

int lock_file(const std::filesystem::path& path, std::chrono::milliseconds wait) {
    const int fd = open_lock_file(path);
    if (fd < 0) return -1;
    if (const int error = lock_within(fd, wait)) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::string path_error_text(const std::filesystem::path& path, int err) {
    return utf8_lossy(path.string()) + ": " + os_error_text(err);
}

Result<void> create_dir_all(const std::filesystem::path& dir, mode_t mode) {
    const auto is_folder = [](const std::filesystem::path& path) {
        const auto st = path_status(path);
        return st && S_ISDIR(st->st_mode);
    };
    if (dir.empty() || is_folder(dir)) return {};
    const std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto made = create_dir_all(parent, 0777); !made) return made;
    }
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    const int err = errno;
    // Another process may have made it meanwhile; anything else standing there
    // is no folder.
    if (err == EEXIST) {
        if (is_folder(dir)) return {};
        return fail(path_error_text(dir, ENOTDIR));
    }
    return fail(path_error_text(dir, err));
}

std::optional<struct stat> path_status(const std::filesystem::path& path, Links links) {
    if (path.native().find('\0') != std::string::npos) return std::nullopt;
    struct stat st {};
    const int rc = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::nullopt;
    return st;
}

int lock_within(int fd, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        if (cancel::requested()) return ECANCELED;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return EWOULDBLOCK;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
    }
    return 0;
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // Nothing written and no error: errno says nothing of this write, and
        // trying again could go on for ever.
        if (n == 0) return fail(kNothingWritten);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> write_file_atomic(const std::filesystem::path& target_in, std::string_view data,
                               const AtomicWriteOptions& options) {
    const std::filesystem::path target = resolve_symlinks(target_in);
    // A new file gets the default mode through the umask; an existing file keeps
    // its mode and a forced mode is exact, both set once the content is written.
    std::optional<mode_t> exact_mode = options.force_mode;
    struct stat st;
    if (!exact_mode && ::stat(target.c_str(), &st) == 0) exact_mode = st.st_mode & 07777;

    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    auto temporary = create_temporary_file(dir, target.filename().string(), exact_mode ? 0600 : options.new_file_mode);
    if (!temporary) return std::move(temporary).take_error();
    const int fd = temporary->fd;
    const std::string tmp = temporary->path.string();
    auto abandon = [&](std::string text) {
        ::unlink(tmp.c_str());
        ::close(fd);
        return fail(std::move(text));
    };
    if (exact_mode && ::fchmod(fd, *exact_mode) != 0) return abandon(os_error_text(errno));
    if (auto written = write_all(fd, data.data(), data.size()); !written) return abandon(written.error());
    if (::fsync(fd) != 0) return abandon(os_error_text(errno));
    if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(os_error_text(errno));
    // The lock is held up to here, so no sweep takes the file before its rename;
    // the data was already flushed, so closing can lose nothing.
    ::close(fd);
    // Make the rename itself durable.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::optional<std::string> read_file(const std::filesystem::path& path, ReadError* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto failed = [&](int err, std::string message) -> std::optional<std::string> {
        if (error) *error = ReadError{err, std::move(message)};
        return std::nullopt;
    };
    if (fd < 0) return failed(errno, path_error_text(path, errno));
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return failed(EISDIR, path_error_text(path, EISDIR));
    }
    std::string out;
    if (const int err = read_blocks(fd, [&](const char* data, std::size_t n) { out.append(data, n); })) {
        return failed(err, os_error_text(err));
    }
    return out;
}

int open_regular_file(const std::filesystem::path& path, ReadError* error, Links links) {
    auto refuse = [&](int err, std::string message) {
        if (error) *error = ReadError{err, std::move(message)};
        return -1;
    };
    const auto regular = [&](const struct stat& st) -> int {
        if (S_ISREG(st.st_mode)) return 0;
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    };
    const auto failed = [&](int err) { return refuse(err, path_error_text(path, err)); };
    const auto not_regular = [&](int err) { return err == EISDIR ? failed(err) : refuse(err, kNotARegularFile); };
    const bool follow = links == Links::Follow;
    // Looked at before the open, so a FIFO or device standing there is not
    // opened, and again through the descriptor, since the name may change in
    // between; the open does not block either way.
    struct stat st;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return failed(errno);
    if (const int err = regular(st)) return not_regular(err);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return errno == ELOOP ? not_regular(EINVAL) : failed(errno);
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(err);
    }
    if (const int err = regular(st)) {
        ::close(fd);
        return not_regular(err);
    }
    return fd;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_size,
                                             ReadError* error) {
    const int fd = open_regular_file(path, error);
    if (fd < 0) return std::nullopt;
    constexpr std::size_t kMiB = 1024 * 1024;
    const std::string cap = max_size % kMiB == 0 ? std::to_string(max_size / kMiB) + " MiB"
                                                 : std::to_string(max_size) + " 字节";
    auto too_large = [&]() -> std::optional<std::string> {
        if (error) *error = ReadError{EFBIG, "文件大于 " + cap};
        return std::nullopt;
    };
    struct stat st;
    if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > max_size) {
        ::close(fd);
        return too_large();
    }
    // The size may grow while the file is read, or be no measure at all.
    std::string out;
    bool over = false;
    const int err = read_blocks(fd, [&](const char* data, std::size_t n) {
        over = n > max_size - out.size();
        if (!over) out.append(data, n);
        return !over;
    });
    if (err != 0) {
        if (error) *error = ReadError{err, os_error_text(err)};
        return std::nullopt;
    }
    if (over) return too_large();
    return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Sha256::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 0x0F];
    }
    return hex;
}

Result<std::string> sha256_file(const std::filesystem::path& path, FileStep* failed_step) {
    ReadError error;
    const int fd = open_regular_file(path, &error, Links::NoFollow);
    if (fd < 0) {
        if (failed_step) *failed_step = FileStep::open;
        return fail(std::move(error.message));
    }
    Sha256 sha;
    if (const int err = read_blocks(fd, [&](const char* data, std::size_t n) { sha.update(data, n); })) {
        if (failed_step) *failed_step = FileStep::read;
        return fail(os_error_text(err));
    }
    return sha.hex_digest();
}

}  // namespace ambrel
