#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace ambrel {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

// Closes a file descriptor on every exit.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the close's own failure (errno set).
    bool close() {
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The characters that a file name on Windows cannot hold become "_"; the same
// names then work on every platform, and a separator or NUL never reaches a path.
bool forbidden_in_file_name(unsigned char c) {
    switch (c) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
            return true;
        default:
            return c < 0x20 || c == 0x7f;
    }
}

std::string installer_extension(const std::string& download_url) {
    auto url = parse_url(download_url);
    if (!url || url->path.empty()) return "exe";
    const std::string& segment = url->path.back();
    const auto dot = segment.rfind('.');
    if (dot == std::string::npos) return "exe";
    std::string extension = segment.substr(dot + 1);
    for (char& c : extension)
        if (forbidden_in_file_name(static_cast<unsigned char>(c))) c = '_';
    return extension;
}

fs::path temporary_path_for(const fs::path& installer) {
    std::string name = installer.filename().string();
    name = name.substr(0, name.rfind('.') + 1) + "download";
    return installer.parent_path() / name;
}

}  // namespace

UpdateManifest apply_platform_download(UpdateManifest manifest) {
    if (!manifest.downloads || manifest.downloads->empty()) return manifest;
    const auto entry = manifest.downloads->find(std::string(kUpdatePlatformKey));
    if (entry == manifest.downloads->end()) return manifest;
    manifest.download_url = entry->second.download_url;
    manifest.sha256 = entry->second.sha256;
    return manifest;
}

Result<UpdateManifest> check_update(const std::string& manifest_url) {
    return check_update(manifest_url, UpdateOptions{});
}

Result<UpdateManifest> check_update(const std::string& manifest_url, const UpdateOptions& options) {
    const auto checked = check_web_url(manifest_url);
    if (checked.verdict == WebUrlVerdict::does_not_parse) return fail("更新地址无效，请检查版本清单地址。");
    if (!checked.accepted()) return fail("更新地址无效，请使用完整的 http(s) 地址。");

    http::ClientOptions client_options;
    client_options.timeout = options.manifest_timeout;
    client_options.extra_ca_file = options.extra_ca_file;
    auto client = http::Client::create(client_options);
    if (!client) return fail("创建更新请求失败：" + client.error());

    auto response = client->get(checked.url->href());
    if (!response) return fail("无法连接更新服务器：" + response.error());
    if (!response->success()) return fail("更新服务器返回异常状态：" + http::status_text(response->status()));

    auto body = response->read_to_end(options.max_manifest_bytes);
    if (!body) return fail("更新清单格式无效：" + body.error());
    auto manifest = update_manifest_from_text(*body);
    if (!manifest) return fail("更新清单格式无效：" + manifest.error());
    return apply_platform_download(std::move(*manifest));
}

std::string sanitize_file_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        out.push_back(keep ? static_cast<char>(c) : '_');
        ++i;
        // One "_" per character: skip the continuation bytes of a multi-byte one.
        if (c >= 0xc0)
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
    }
    return out;
}

std::string update_installer_file_name(const UpdateManifest& manifest) {
    return "Ambrel-Codex_" + sanitize_file_component(manifest.version) + "_" + std::string(kUpdatePlatformKey) + "." +
           installer_extension(manifest.download_url);
}

Result<bool> verify_update_installer(const fs::path& path, const std::optional<std::string>& expected_sha256) {
    if (!expected_sha256) return path_exists(path);

    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail("读取新版本安装包失败：" + os_error_text(errno));
    Sha256 hash;
    std::vector<char> buffer(kBufferSize);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("校验新版本安装包失败：" + os_error_text(errno));
        }
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
    }
    const std::string digest = hash.hex_digest();
    const std::string_view expected = trim(*expected_sha256);
    return expected.size() == digest.size() && ascii_iequals(expected, digest);
}

Result<void> download_update_installer(AppHandle& app, const std::string& url, const fs::path& path,
                                       std::chrono::milliseconds timeout, const fs::path& extra_ca_file) {
    http::ClientOptions client_options;
    client_options.timeout = timeout;
    client_options.extra_ca_file = extra_ca_file;
    auto client = http::Client::create(client_options);
    if (!client) return fail("创建下载请求失败：" + client.error());

    auto response = client->get(url);
    if (!response) return fail("无法下载新版本安装包：" + response.error());
    if (!response->success())
        return fail("新版本下载服务器返回异常状态：" + http::status_text(response->status()));
    const std::optional<std::uint64_t> total = response->content_length();

    // Owner-only and executable: the file is a program that is started once checked.
    // fchmod also fixes the mode of an older temporary file that is truncated here.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0700) != 0) return fail("创建下载文件失败：" + os_error_text(errno));

    auto emit_progress = [&](std::uint64_t downloaded) {
        app.emit(kUpdateProgressEvent,
                 update_download_progress_to_json(make_update_download_progress(downloaded, total)));
    };
    std::vector<char> buffer(kBufferSize);
    std::uint64_t downloaded = 0;
    for (;;) {
        auto n = response->read(buffer.data(), buffer.size());
        if (!n) return fail("读取新版本安装包失败：" + n.error());
        if (*n == 0) break;
        if (!write_all(fd.get(), buffer.data(), *n)) return fail("写入新版本安装包失败：" + os_error_text(errno));
        downloaded += *n;
        emit_progress(downloaded);
    }
    // On disk before it is renamed into place and started.
    if (::fsync(fd.get()) != 0 || !fd.close()) return fail("写入新版本安装包失败：" + os_error_text(errno));
    emit_progress(downloaded);
    return {};
}

Result<void> launch_update_installer(const fs::path& path) {
    // A session of its own: the installer outlives the program and its terminal.
    auto pid = platform::spawn_detached(path, {}, /*new_session=*/true);
    if (!pid) return fail("启动新版本安装包失败：" + pid.error());
    return {};
}

Result<UpdateInstallResult> download_and_install_update(AppHandle& app, const UpdateManifest& manifest) {
    return download_and_install_update(app, manifest, UpdateOptions{});
}

Result<UpdateInstallResult> download_and_install_update(AppHandle& app, const UpdateManifest& manifest,
                                                        const UpdateOptions& options) {
    const auto checked = check_web_url(manifest.download_url);
    if (checked.verdict == WebUrlVerdict::does_not_parse) return fail("新版本下载地址无效，请检查更新清单。");
    if (!checked.accepted()) return fail("新版本下载地址无效，请使用完整的 http(s) 地址。");
    // Nothing is started that neither a digest nor an authenticated server vouches for.
    if (!manifest.sha256 && checked.url->scheme != "https")
        return fail("新版本下载地址无效：更新清单未提供 SHA-256 校验值时，下载地址必须使用 https。");

    auto data_dir = app.app_local_data_dir();
    if (!data_dir) return fail("无法定位更新缓存目录：" + data_dir.error());
    const fs::path cache = *data_dir / "updates";
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec) return fail("无法创建更新缓存目录：" + os_error_text(ec.value()));

    const fs::path installer = cache / update_installer_file_name(manifest);
    const std::string shown_path = utf8_lossy(installer.string());

    if (path_exists(installer)) {
        auto ok = verify_update_installer(installer, manifest.sha256);
        if (!ok) return std::move(ok).take_error();
        if (*ok) {
            auto started = launch_update_installer(installer);
            if (!started) return std::move(started).take_error();
            return UpdateInstallResult{manifest.version, shown_path, true};
        }
    }

    const fs::path temporary = temporary_path_for(installer);
    auto downloaded =
        download_update_installer(app, checked.url->href(), temporary, options.download_timeout, options.extra_ca_file);
    if (!downloaded) return std::move(downloaded).take_error();

    auto ok = verify_update_installer(temporary, manifest.sha256);
    if (!ok) return std::move(ok).take_error();
    if (!*ok) return fail("校验新版本安装包失败：下载的文件与更新清单给出的 SHA-256 不一致。");

    if (::rename(temporary.c_str(), installer.c_str()) != 0)
        return fail("保存新版本安装包失败：" + os_error_text(errno));

    auto started = launch_update_installer(installer);
    if (!started) return std::move(started).take_error();
    return UpdateInstallResult{manifest.version, shown_path, false};
}

}  // namespace ambrel
