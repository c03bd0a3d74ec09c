// Download, check and installation of the Codex package.
#include "installer/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "platform/known_folders.hpp"
#include "platform/package_handlers.hpp"

namespace ambrel {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kProgressStep = 1024 * 1024;
constexpr std::size_t kDownloadBuffer = 64 * 1024;

bool is_checksum_marker(const std::string& checksum) {
    return checksum == "mirror-direct" || checksum == "local-file";
}

void emit_progress(AppHandle& app, const char* phase, std::uint64_t downloaded,
                   std::optional<std::uint64_t> total) {
    app.emit(kCodexDownloadProgressEvent, codex_download_progress_to_json({phase, downloaded, total}));
}

void emit_verify_progress(AppHandle& app, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    emit_progress(app, "正在校验", downloaded, total);
}

std::string sanitize_file_name(std::string name) {
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20) c = '_';
        switch (c) {
            case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    return name;
}

// A temporary file beside the package that is renamed over it once complete.
struct PartFile {
    fs::path path;
    int fd = -1;
    bool keep = false;
    ~PartFile() {
        if (fd >= 0) ::close(fd);
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

// Streams the package into `target`. On success the complete file is in place.
Result<void> download_package(AppHandle& app, const MirrorToolPackage& record, const fs::path& target,
                              const InstallerOptions& options) {
    const bool unchecked = is_checksum_marker(record.checksum_sha256);
    if (unchecked) {
        // A package without a digest to check must at least come from a server
        // that proved who it is.
        const auto url = parse_url(record.package_url);
        if (url && url->scheme == "http") {
            return fail("下载 Codex 安装包失败：没有 SHA-256 校验值的安装包只能通过 https 下载。");
        }
    }
    http::ClientOptions client_options;
    client_options.timeout = options.download_timeout;
    client_options.extra_ca_file = options.extra_ca_file;
    client_options.https_only_redirects = unchecked;
    auto client = http::Client::create(client_options);
    if (!client) return fail("创建下载请求失败：" + client.error());
    auto response = client->get(record.package_url);
    if (!response) return fail("下载 Codex 安装包失败：" + response.error());
    if (!response->success()) {
        return fail("安装包下载地址返回异常状态：" + http::status_text(response->status()));
    }
    const std::optional<std::uint64_t> total = response->content_length();

    PartFile part;
    // A short fixed name, so that a package name near the length limit still fits.
    std::string pattern = (target.parent_path() / ".codex-download-XXXXXX").string();
    part.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (part.fd < 0) return fail("创建安装包文件失败：" + os_error_text(errno));
    part.path = pattern;

    std::vector<char> buffer(kDownloadBuffer);
    std::uint64_t downloaded = 0;
    std::uint64_t last_reported = 0;
    for (;;) {
        auto n = response->read(buffer.data(), buffer.size());
        if (!n) return fail("下载安装包失败：" + n.error());
        if (*n == 0) break;
        if (!write_all(part.fd, buffer.data(), *n)) return fail("保存安装包失败：" + os_error_text(errno));
        downloaded += *n;
        if (!total || downloaded == *total || downloaded - last_reported >= kProgressStep) {
            emit_progress(app, "正在下载", downloaded, total);
            last_reported = downloaded;
        }
    }
    if (::fchmod(part.fd, 0644) != 0 || ::fsync(part.fd) != 0) {
        return fail("保存安装包失败：" + os_error_text(errno));
    }
    const int fd = part.fd;
    part.fd = -1;
    if (::close(fd) != 0) return fail("保存安装包失败：" + os_error_text(errno));
    if (::rename(part.path.c_str(), target.c_str()) != 0) return fail("保存安装包失败：" + os_error_text(errno));
    part.keep = true;

    emit_verify_progress(app, downloaded, total);
    return verify_package_checksum(record.checksum_sha256, target);
}

std::optional<fs::path> zip_install_dir() {
    const auto local = platform::local_app_data_dir();
    if (!local) return std::nullopt;
    return *local / "OpenAI" / "Codex";
}

std::string extractor_error(const std::string& name, const std::string& detail) {
    const std::string trimmed(trim(detail));
    if (trimmed.empty()) return "解压 Codex ZIP 包失败：" + name + " 未返回详细错误。";
    return "解压 Codex ZIP 包失败：" + name + "：" + trimmed;
}

Result<void> install_zip(const fs::path& package, const InstallerOptions& options) {
    const auto dir = zip_install_dir();
    if (!dir) return fail("无法定位本地 Codex 安装目录。");
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail("创建 Codex 安装目录失败：" + os_error_text(ec.value()));

    // An absolute path, so that a package named "-" or "-x" is never read as an option.
    const fs::path zip = fs::absolute(package, ec);
    const std::string tool = options.zip_tool.empty() ? platform::package::kZipToolProgram : options.zip_tool;
    auto run = platform::package::run_captured(tool, {"-xf", zip.string(), "-C", dir->string()});
    if (!run || !run->success) {
        const std::string tool_detail = run ? process_output_text(run->out, run->err) : run.error();
        auto fallback = platform::package::extract_zip_in_process(zip, *dir);
        if (!fallback) {
            return fail(extractor_error(tool, tool_detail) + "\n" +
                        extractor_error(platform::package::kInProcessZipExtractorName, fallback.error()));
        }
    }
    if (!find_installed_codex_exe()) {
        return fail(std::string("ZIP 包已解压，但没有找到 ") + platform::kCodexExecutableName + "。");
    }
    return {};
}

bool has_zip_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return is_valid_utf8(ext) && ascii_iequals(ext, "zip");
}

}  // namespace

std::string process_output_text(std::string_view out, std::string_view err) {
    const std::string err_text = utf8_lossy(err);
    const std::string_view err_trimmed = trim(err_text);
    if (!err_trimmed.empty()) return std::string(err_trimmed);
    const std::string out_text = utf8_lossy(out);
    return std::string(trim(out_text));
}

Result<void> verify_package_checksum(const std::string& expected, const fs::path& path) {
    if (is_checksum_marker(expected)) return {};
    auto digest = sha256_file(path);
    if (!digest) return fail("读取安装包失败：" + digest.error());
    if (*digest != ascii_lower(expected)) return fail("安装包校验失败，请检查镜像文件是否完整。");
    return {};
}

std::string codex_package_file_name(const MirrorToolPackage& package) {
    if (ascii_iequals(package.package_url, kDefaultMirrorPackageUrl)) return "codex-latest-windows-x64.msix";
    const std::string fallback =
        sanitize_file_name("codex-" + package.version + "-" + package.platform + ".exe");
    if (auto url = parse_url(package.package_url); url && !url->opaque_path && !url->path.empty()) {
        const std::string& segment = url->path.back();
        if (segment.find('.') != std::string::npos && !trim(segment).empty()) {
            std::string name = sanitize_file_name(segment);
            if (name != "." && name != "..") return name;
        }
    }
    return fallback;
}

std::optional<fs::path> find_installed_codex_exe() {
    const auto dir = zip_install_dir();
    if (!dir) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(*dir / "bin", ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path candidate = it->path() / platform::kCodexExecutableName;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0) return candidate;
    }
    return std::nullopt;
}

Result<InstallStatus> download_and_open_codex(AppHandle& app, const std::string& base_url) {
    return download_and_open_codex(app, base_url, InstallerOptions{});
}

Result<InstallStatus> download_and_open_codex(AppHandle& app, const std::string& base_url,
                                              const InstallerOptions& options) {
    auto manifest = read_mirror_manifest(base_url, options);
    if (!manifest) return std::move(manifest).take_error();

    const MirrorToolPackage* record = nullptr;
    for (const auto& tool : manifest->tools) {
        if (tool.tool_id == "codex" && tool.platform == "windows-x64") {
            record = &tool;
            break;
        }
    }
    if (!record) return fail("镜像清单中没有 Codex Windows 安装包。");
    emit_progress(app, "准备下载", 0, std::nullopt);

    fs::path package;
    struct stat st{};
    if (!record->package_url.empty() && ::stat(record->package_url.c_str(), &st) == 0) {
        package = record->package_url;  // a local package: used where it lies, never checked
    } else {
        const auto local = platform::local_app_data_dir();
        if (!local) return fail("无法定位下载缓存目录。");
        const fs::path cache = *local / "tessaly" / "downloads";
        std::error_code ec;
        fs::create_directories(cache, ec);
        if (ec) return fail("创建下载缓存目录失败：" + os_error_text(ec.value()));
        package = cache / codex_package_file_name(*record);
        auto downloaded = download_package(app, *record, package, options);
        if (!downloaded) return std::move(downloaded).take_error();
    }

    emit_progress(app, "正在安装", 0, std::nullopt);
    if (ascii_iends_with(record->package_url, ".zip") || has_zip_extension(package)) {
        auto installed = install_zip(package, options);
        if (!installed) return std::move(installed).take_error();
    } else {
        auto opened = platform::package::open_with_default_handler(package);
        if (!opened) return fail("打开安装程序失败：" + opened.error());
    }
    emit_progress(app, "安装完成", 0, std::nullopt);

    InstallStatus status;
    status.installed = false;
    status.available_version = record->version;
    status.message = "已下载 Codex " + record->version + " 并打开安装程序，请按安装向导完成安装。";
    return status;
}

}  // namespace ambrel
