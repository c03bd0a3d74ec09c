// Download, check and installation of the Codex package.
#include "installer/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/download.hpp"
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

// Streams the package into `target` through the common download path and checks
// it. A package that fails its check is removed; an earlier file of its name
// stays as it was.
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
    download::Options download_options;
    download_options.client.timeout = options.download_timeout;
    download_options.client.extra_ca_file = options.extra_ca_file;
    download_options.client.https_only_redirects = unchecked;
    download_options.progress_step = kProgressStep;
    download_options.max_unsized_body = options.max_unsized_body;
    auto got = download::fetch(record.package_url, target, download_options,
                               [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
                                   emit_progress(app, "正在下载", downloaded, total);
                               });
    if (!got) {
        switch (got.step) {
            case download::Step::create: return fail("创建安装包文件失败：" + got.detail);
            case download::Step::client: return fail("创建下载请求失败：" + got.detail);
            case download::Step::request: return fail("下载 Codex 安装包失败：" + got.detail);
            case download::Step::status: return fail("安装包下载地址返回异常状态：" + got.detail);
            case download::Step::read: return fail("下载安装包失败：" + got.detail);
            case download::Step::write: break;
        }
        return fail("保存安装包失败：" + got.detail);
    }

    emit_verify_progress(app, got.file->size(), got.file->total());
    // Not committed, the file goes with `got`.
    if (!unchecked && got.file->sha256() != ascii_lower(record.checksum_sha256)) {
        return fail("安装包校验失败，请检查镜像文件是否完整。");
    }
    if (auto saved = got.file->commit(0644); !saved) return fail("保存安装包失败：" + saved.error());
    return {};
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

// The most of an archive tool's output that is kept for the error text.
constexpr std::size_t kMaxToolOutput = 64 * 1024;

// The folder beside the install folder that the extractors write to; removed on
// every path.
struct Staging {
    fs::path path;
    ~Staging() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    // Empties it for the next extractor.
    void clear() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(path, ec)) fs::remove_all(entry.path(), ec);
    }
};

bool says_disk_full(const std::string& text) { return text.find(std::strerror(ENOSPC)) != std::string::npos; }

// Moves everything in `from` into `to`, merging folders with folders; what the
// archive brings replaces what was there. Nothing is followed through a link:
// a link in the install folder where the archive has a folder is replaced.
Result<void> merge_into(const fs::path& from, const fs::path& to) {
    std::vector<fs::path> names;
    std::error_code ec;
    for (fs::directory_iterator it(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename());
    }
    if (ec) return fail(os_error_text(ec.value()));
    for (const auto& name : names) {
        const fs::path source = from / name;
        const fs::path target = to / name;
        struct stat src {}, dst {};
        if (::lstat(source.c_str(), &src) != 0) return fail(os_error_text(errno));
        const bool present = ::lstat(target.c_str(), &dst) == 0;
        if (S_ISDIR(src.st_mode) && present && S_ISDIR(dst.st_mode)) {
            if (auto merged = merge_into(source, target); !merged) return merged;
            continue;
        }
        if (present && S_ISDIR(dst.st_mode)) {
            fs::remove_all(target, ec);
            if (ec) return fail(os_error_text(ec.value()));
        } else if (present && S_ISDIR(src.st_mode) && ::unlink(target.c_str()) != 0) {
            return fail(os_error_text(errno));
        }
        if (::rename(source.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    }
    return {};
}

Result<void> install_zip(const fs::path& package, const InstallerOptions& options) {
    const auto dir = zip_install_dir();
    if (!dir) return fail("无法定位本地 Codex 安装目录。");
    // A link in its place would carry every later install somewhere else.
    if (const auto st = path_status(*dir, Links::NoFollow); st && S_ISLNK(st->st_mode)) {
        return fail("创建 Codex 安装目录失败：" + utf8_lossy(dir->string()) + " 是符号链接，已拒绝使用。");
    }
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail("创建 Codex 安装目录失败：" + os_error_text(ec.value()));
    std::string pattern = (dir->parent_path() / ".Codex-staging-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail("创建 Codex 安装目录失败：" + os_error_text(errno));
    const Staging staging{pattern};

    // An absolute path, so that a package named "-" or "-x" is never read as an option.
    const fs::path zip = fs::absolute(package, ec);
    const std::string tool = options.zip_tool.empty() ? platform::package::kZipToolProgram : options.zip_tool;
    std::string tool_detail;
    bool unpacked = false;
    // The tool only sees an archive that the in-process extractor's rule accepts,
    // and restores neither owners nor permission bits; UTF-8 names in any locale.
    if (auto checked = platform::package::check_zip_entries(zip); !checked) {
        tool_detail = checked.error();
    } else {
        platform::package::CaptureOptions capture;
        capture.env = {{"LC_ALL", "C.UTF-8"}};
        capture.max_bytes = kMaxToolOutput;
        auto run = platform::package::run_captured(
            tool, {"-x", "--no-same-owner", "--no-same-permissions", "-f", zip.string(), "-C", staging.path.string()},
            capture);
        unpacked = run && run->success;
        if (!run) {
            tool_detail = run.error();
        } else if (!unpacked) {
            tool_detail = process_output_text(run->out, run->err);
            if (run->out_cut || run->err_cut) {
                tool_detail += " ……（输出超过 " + std::to_string(kMaxToolOutput) + " 字节，其余部分已省略）";
            }
        }
    }
    if (!unpacked) {
        // Another extractor cannot help on a full disk.
        if (says_disk_full(tool_detail)) return fail(extractor_error(tool, tool_detail));
        staging.clear();
        auto fallback = platform::package::extract_zip_in_process(zip, staging.path);
        if (!fallback) {
            return fail(extractor_error(tool, tool_detail) + "\n" +
                        extractor_error(platform::package::kInProcessZipExtractorName, fallback.error()));
        }
    }
    if (auto merged = merge_into(staging.path, *dir); !merged) {
        return fail("安装 Codex 文件失败：" + merged.error());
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
        if (path_exists(candidate)) return candidate;
    }
    return std::nullopt;
}

Result<InstallStatus> download_and_open_codex(AppHandle& app, const std::string& base_url) {
    return download_and_open_codex(app, base_url, InstallerOptions{});
}

Result<InstallStatus> download_and_open_codex(AppHandle& app, const std::string& base_url,
                                              const InstallerOptions& options) {
    ManifestSource source = ManifestSource::typed;
    auto manifest = read_mirror_manifest(base_url, options, source);
    if (!manifest) return std::move(manifest).take_error();

    const MirrorToolPackage* record = nullptr;
    for (const auto& tool : manifest->tools) {
        if (tool.tool_id == "codex" && tool.platform == "windows-x64") {
            record = &tool;
            break;
        }
    }
    if (!record) return fail("镜像清单中没有 Codex Windows 安装包。");
    // A mirror on the network names packages to download, never a file of this machine.
    if (source == ManifestSource::network && !check_web_url(record->package_url).accepted()) {
        return fail("镜像清单中的安装包地址无效：网络镜像只能提供 http(s) 下载地址。");
    }
    emit_progress(app, "准备下载", 0, std::nullopt);

    fs::path package;
    if (source == ManifestSource::typed && !record->package_url.empty() && path_exists(record->package_url)) {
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
