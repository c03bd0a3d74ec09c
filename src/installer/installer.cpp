// Download, check and installation of the Codex package.
#include "installer/installer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

// Gives every folder below `dir` (and `dir` itself) owner read, write and
// search permission, links not followed, so that what an archive made
// read-only can be moved and removed by the user who extracted it.
Result<void> make_folders_owner_writable(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return {};
    if ((st.st_mode & S_IRWXU) != S_IRWXU && ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) {
        return fail(os_error_text(errno));
    }
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (auto made = make_folders_owner_writable(it->path()); !made) return made;
    }
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

void remove_tree(const fs::path& path) {
    (void)make_folders_owner_writable(path);
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The folder beside the install folder that an installation works in: the
// extractors write to `files`, the merge puts what it replaces in `replaced`.
// Removed on every path, read-only folders in it included.
struct Staging {
    fs::path path;
    ~Staging() {
        if (!path.empty()) remove_tree(path);
    }
    fs::path files() const { return path / "files"; }
    fs::path replaced() const { return path / "replaced"; }
    // Empties `files` for the next extractor.
    void clear() const {
        remove_tree(files());
        std::error_code ec;
        fs::create_directory(files(), ec);
    }
};

bool says_disk_full(const std::string& text) { return text.find(std::strerror(ENOSPC)) != std::string::npos; }

// The names in `dir`, sorted, so that a merge runs in one order everywhere.
Result<std::vector<fs::path>> sorted_names(const fs::path& dir) {
    std::vector<fs::path> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename());
    }
    if (ec) return fail(os_error_text(ec.value()));
    std::sort(names.begin(), names.end());
    return names;
}

bool is_folder(const fs::path& path) {
    const auto st = path_status(path, Links::NoFollow);
    return st && S_ISDIR(st->st_mode);
}

// Before anything moves: an existing folder of the install is never replaced
// by a file or a link of the package. `shown` is the path inside the install.
Result<void> check_merge(const fs::path& from, const fs::path& to, const std::string& shown = "") {
    auto names = sorted_names(from);
    if (!names) return std::move(names).take_error();
    for (const auto& name : *names) {
        const fs::path target = to / name;
        if (!is_folder(target)) continue;
        const std::string inside = shown + (shown.empty() ? "" : "/") + utf8_lossy(name.string());
        if (!is_folder(from / name)) return fail("安装目录中的 " + inside + " 是文件夹，不能换成 ZIP 包中的文件或链接。");
        if (auto checked = check_merge(from / name, target, inside); !checked) return checked;
    }
    return {};
}

// Moves everything in a staged tree into the install folder, merging folders
// with folders; what the package brings replaces a file or link that was
// there, which is kept aside until the merge is complete. Nothing is followed
// through a link. A merge that fails part way is undone: the moved entries go
// back, the replaced ones return.
class Merge {
public:
    explicit Merge(fs::path replaced) : replaced_(std::move(replaced)) {}

    Result<void> into(const fs::path& from, const fs::path& to) {
        auto names = sorted_names(from);
        if (!names) return std::move(names).take_error();
        for (const auto& name : *names) {
            const fs::path source = from / name;
            const fs::path target = to / name;
            const auto present = path_status(target, Links::NoFollow);
            if (is_folder(source) && present && S_ISDIR(present->st_mode)) {
                if (auto merged = into(source, target); !merged) return merged;
                continue;
            }
            if (present && S_ISDIR(present->st_mode)) return fail("安装目录中的文件夹不能换成文件或链接。");
            std::optional<fs::path> saved;
            if (present) {
                saved = replaced_ / std::to_string(moves_.size());
                if (::rename(target.c_str(), saved->c_str()) != 0) return fail(os_error_text(errno));
            }
            if (::rename(source.c_str(), target.c_str()) != 0) {
                const int error = errno;
                if (saved) (void)::rename(saved->c_str(), target.c_str());
                return fail(os_error_text(error));
            }
            moves_.push_back({source, target, saved});
        }
        return {};
    }

    // Puts the install folder back as it was; false when a step failed.
    bool undo() {
        bool whole = true;
        for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
            whole = ::rename(it->to.c_str(), it->from.c_str()) == 0 && whole;
            if (it->saved) whole = ::rename(it->saved->c_str(), it->to.c_str()) == 0 && whole;
        }
        moves_.clear();
        return whole;
    }

private:
    struct Move {
        fs::path from, to;
        std::optional<fs::path> saved;
    };
    fs::path replaced_;
    std::vector<Move> moves_;
};

// Opens `relative` below the folder `root` without ever leaving it: a link is
// followed only where it resolves inside `root` by a relative path (an
// absolute link, or ".." above `root`, fails), since the tree is looked at
// either before it moves (the staging folder) or where it was moved to.
int open_beneath(int root, const std::string& relative, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EINTR && errno != EAGAIN) break;
    }
    if (errno != ENOSYS && errno != EPERM) return -1;
    // Without openat2 (kernels before 5.6, or a filter that forbids it) no
    // link is followed at all.
    int dir = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    std::size_t start = 0;
    while (dir >= 0) {
        const std::size_t slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const bool last = slash == std::string::npos;
        const int next = part == ".." ? -1
                                      : ::openat(dir, part.c_str(),
                                                 (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        if (last) return next;
        dir = next;
        start = slash + 1;
    }
    return -1;
}

// The executable rule: "bin", then any one entry of it, then the executable
// name, taken in listing order; the first that can run counts: a regular file
// with the owner's execute bit, reached without leaving `install_dir` (links
// resolve inside it, see open_beneath).
std::optional<fs::path> find_codex_exe_in(const fs::path& install_dir) {
    const int root = ::open(install_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return std::nullopt;
    const int bin = open_beneath(root, "bin", O_RDONLY | O_DIRECTORY);
    DIR* listing = bin >= 0 ? ::fdopendir(bin) : nullptr;
    if (!listing) {
        if (bin >= 0) ::close(bin);
        ::close(root);
        return std::nullopt;
    }
    std::optional<fs::path> found;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const int fd = open_beneath(root, "bin/" + name + "/" + platform::kCodexExecutableName, O_PATH);
        if (fd < 0) continue;
        struct stat st {};
        const bool runnable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
        ::close(fd);
        if (runnable) {
            found = install_dir / "bin" / name / platform::kCodexExecutableName;
            break;
        }
    }
    ::closedir(listing);
    ::close(root);
    return found;
}

Result<void> install_zip(const fs::path& package, const InstallerOptions& options) {
    const auto dir = zip_install_dir();
    if (!dir) return fail("无法定位本地 Codex 安装目录。");
    // A link in its place would carry every later install somewhere else.
    if (const auto st = path_status(*dir, Links::NoFollow); st && S_ISLNK(st->st_mode)) {
        return fail("创建 Codex 安装目录失败：" + utf8_lossy(dir->string()) + " 是符号链接，已拒绝使用。");
    }
    std::error_code ec;
    // An absolute path, so that a package named "-" or "-x" is never read as an option.
    const fs::path zip = fs::absolute(package, ec);
    // Neither extractor ever sees a package that the scan refuses.
    if (auto checked = platform::package::check_zip_entries(zip); !checked) {
        return fail("Codex ZIP 包未通过检查，已拒绝安装：" + checked.error());
    }
    fs::create_directories(dir->parent_path(), ec);
    if (ec) return fail("创建 Codex 安装目录失败：" + os_error_text(ec.value()));
    std::string pattern = (dir->parent_path() / ".Codex-staging-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail("创建 Codex 安装目录失败：" + os_error_text(errno));
    const Staging staging{pattern};
    for (const auto& folder : {staging.files(), staging.replaced()}) {
        if (::mkdir(folder.c_str(), 0700) != 0) return fail("创建 Codex 安装目录失败：" + os_error_text(errno));
    }

    const std::string tool = options.zip_tool.empty() ? platform::package::kZipToolProgram : options.zip_tool;
    // UTF-8 names in any locale.
    platform::package::CaptureOptions capture;
    capture.env = {{"LC_ALL", "C.UTF-8"}};
    capture.max_bytes = kMaxToolOutput;
    // The tool takes no format option when it extracts: it detects the format
    // itself. First it reads the package without writing (every entry left
    // out, only the summary printed), and it extracts only a package that it
    // reads as an unfiltered ZIP, as the scan did.
    auto run = platform::package::run_captured(tool, {"-t", "-vvv", "--exclude", "*", "-f", zip.string()}, capture);
    std::string tool_detail;
    if (run && run->success) {
        const std::string summary(trim(utf8_lossy(run->out)));
        if (!summary.starts_with("Archive Format: ZIP") || !summary.ends_with(",  Compression: none")) {
            tool_detail = "它把安装包读作另一种格式（" + summary + "），未用它解压";
            run->success = false;
        } else {
            // Restores neither owners nor permission bits.
            run = platform::package::run_captured(
                tool, {"-x", "--no-same-owner", "--no-same-permissions", "-f", zip.string(), "-C", staging.files().string()},
                capture);
        }
    }
    if (!run || !run->success) {
        if (tool_detail.empty()) tool_detail = run ? process_output_text(run->out, run->err) : run.error();
        if (run && (run->out_cut || run->err_cut)) {
            tool_detail += " ……（输出超过 " + std::to_string(kMaxToolOutput) + " 字节，其余部分已省略）";
        }
        // Another extractor cannot help on a full disk.
        if (says_disk_full(tool_detail)) return fail(extractor_error(tool, tool_detail));
        staging.clear();
        auto fallback = platform::package::extract_zip_in_process(zip, staging.files());
        if (!fallback) {
            return fail(extractor_error(tool, tool_detail) + "\n" +
                        extractor_error(platform::package::kInProcessZipExtractorName, fallback.error()));
        }
    }

    // Nothing of the install folder changes unless the package holds the
    // executable and every move is allowed.
    if (auto writable = make_folders_owner_writable(staging.files()); !writable) {
        return fail("安装 Codex 文件失败：" + writable.error());
    }
    if (!find_codex_exe_in(staging.files())) {
        return fail(std::string("ZIP 包已解压，但没有找到 ") + platform::kCodexExecutableName + "。");
    }
    if (auto checked = check_merge(staging.files(), *dir); !checked) return fail("安装 Codex 文件失败：" + checked.error());
    const bool created = ::mkdir(dir->c_str(), 0777) == 0;
    if (!created) {
        const int error = errno;
        if (error != EEXIST) return fail("创建 Codex 安装目录失败：" + os_error_text(error));
        // Also a link put there since the check above: nothing is merged through it.
        if (!is_folder(*dir)) return fail("创建 Codex 安装目录失败：" + os_error_text(ENOTDIR));
    }
    Merge merge(staging.replaced());
    if (auto merged = merge.into(staging.files(), *dir); !merged) {
        std::string error = "安装 Codex 文件失败：" + merged.error();
        if (!merge.undo()) error += "（未能完全恢复原有文件）";
        if (created) ::rmdir(dir->c_str());
        return fail(error);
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
    return find_codex_exe_in(*dir);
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
