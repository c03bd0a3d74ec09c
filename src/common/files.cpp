#include "common/files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/text.hpp"

namespace ambrel {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

// Follows a chain of symlinks to the final target path (which need not exist).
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

// Reads `fd` to its end in 64 KiB blocks, handing each block to `sink`; closes
// `fd`. Returns 0 or the errno of the failed read.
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
        sink(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return 0;
}

}  // namespace

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

Result<void> write_file_atomic(const std::filesystem::path& target_in, std::string_view data,
                               const AtomicWriteOptions& options) {
    const std::filesystem::path target = resolve_symlinks(target_in);
    mode_t mode = options.new_file_mode;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (options.force_mode) mode = *options.force_mode;

    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return fail(os_error_text(errno));
    const std::string tmp = tmpl;
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(os_error_text(err));
    };
    if (::fchmod(fd, mode) != 0) return abandon(errno);
    if (!write_all(fd, data.data(), data.size())) return abandon(errno);
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error_text(err));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error_text(err));
    }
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
    auto failed = [&](int err) -> std::optional<std::string> {
        if (error) *error = ReadError{err, os_error_text(err)};
        return std::nullopt;
    };
    if (fd < 0) return failed(errno);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return failed(EISDIR);
    }
    std::string out;
    if (const int err = read_blocks(fd, [&](const char* data, std::size_t n) { out.append(data, n); })) {
        return failed(err);
    }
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (failed_step) *failed_step = FileStep::open;
        return fail(os_error_text(errno));
    }
    Sha256 sha;
    if (const int err = read_blocks(fd, [&](const char* data, std::size_t n) { sha.update(data, n); })) {
        if (failed_step) *failed_step = FileStep::read;
        return fail(os_error_text(err));
    }
    return sha.hex_digest();
}

}  // namespace ambrel
