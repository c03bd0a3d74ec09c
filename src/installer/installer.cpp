// Download, check and installation of the Codex package.
#include "installer/installer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "common/download.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "common/tree.hpp"
#include "common/url.hpp"
#include "installer/entries.hpp"
#include "installer/extract.hpp"
#include "installer/merge.hpp"
#include "installer/zip_check.hpp"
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

// The folder beside the install folder (or in it, see staging_parent) that
// an installation works in (its layout is told in merge.hpp). Removed on
// every path, read-only folders in it included, unless it holds files that an
// undo still needs; what a failed removal leaves goes with the next install. The program's end waits for it
// (its guard, taken before the folder is made): an extraction stops and the
// folder goes, a merge ends whole first.
struct Staging {
    cancel::Guard guard{cancel::Wait::whole};
    fs::path path;
    ~Staging() {
        if (!path.empty()) (void)remove_tree(path);
    }
    fs::path files() const { return path / "files"; }
    fs::path replaced() const { return path / "replaced"; }
    // Left for the next install, which finishes the undo.
    void keep() { path.clear(); }
    // Empties `files` for the next extractor.
    Result<void> clear() const {
        if (auto removed = remove_tree(files()); !removed) return removed;
        if (::mkdir(files().c_str(), 0700) != 0) return os_failure();
        return {};
    }
};

// While it is held, no other install works beside the install folder: an
// advisory lock on a file there, taken within `wait`, released when the
// descriptor closes (also when the program dies); no child inherits it. The
// lock holds on a descriptor open for reading only as well, so a lock file
// that cannot be written (made read-only, or another user's) serves too.
// Anything but a regular file at its name fails, without being waited on.
Result<Descriptor> lock_install_folder(const fs::path& file, std::chrono::milliseconds wait) {
    Descriptor lock(open_lock_file(file));
    if (lock.get() < 0) return fail("锁定 Codex 安装目录失败：" + lock_file_error_text(file, errno));
    if (const int error = lock_within(lock.get(), wait)) {
        if (error == EWOULDBLOCK) return fail("另一个 Codex 安装正在进行，请等它结束后再试。");
        if (error == ECANCELED) return fail(cancel::kCancelledText);
        return fail("锁定 Codex 安装目录失败：" + path_error_text(file, error));
    }
    return lock;
}

// Under the lock no other install holds a staging folder: any that is there
// was left by an install that ended early (killed, or its removal failed).
// One with a mount point at its name or in it keeps the mount point and what
// lies above it, and holds no install up; so does one with an entry that the
// system will not remove while it is in use (a file still open over a network
// file system): it stays for a later sweep, since every install works in a
// staging folder of a new name.
Result<void> remove_left_staging(const fs::path& parent, const fs::path& install) {
    auto listing = list_staging_folders(parent);
    if (!listing) return fail("清理上次安装留下的临时文件夹失败：" + listing.error());
    for (const auto* names : {&listing->folders, &listing->others}) {
        for (const auto& name : *names) {
            const fs::path left = parent / name;
            Kept kept = Kept::nothing;
            auto removed = names == &listing->folders ? sweep_staging_folder(left, install) : remove_tree(left, &kept);
            if (!removed && kept == Kept::nothing) {
                return fail("清理上次安装留下的临时文件夹 " + utf8_lossy(left.string()) + " 失败：" + removed.error());
            }
        }
    }
    return {};
}

// Where an install makes its staging folder: beside the install folder, on
// the same file system, or in it where it is a btrfs subvolume of its own (a
// device of its own, and no mount point), since btrfs renames nothing from
// one subvolume into another.
fs::path staging_parent(const fs::path& dir) {
    struct stat here {}, above {};
    if (::lstat(dir.c_str(), &here) == 0 && S_ISDIR(here.st_mode) && ::stat(dir.parent_path().c_str(), &above) == 0 &&
        here.st_dev != above.st_dev && !is_mount_point(dir)) {
        return dir;
    }
    return dir.parent_path();
}

// Where an install that ended early may have left its staging folder: beside
// the install folder, and in it where it is a folder (no link) and no mount
// point, whatever it is now.
std::vector<fs::path> staging_places(const fs::path& dir) {
    std::vector<fs::path> places{dir.parent_path()};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !is_mount_point(dir)) places.push_back(dir);
    return places;
}

// The install folder, with the lock beside it held.
struct HeldInstallFolder {
    fs::path dir;
    Descriptor lock;
};

// Taken before a package is downloaded or a ZIP package checked, and held to
// the end of the install: another install waits here, before its download, so
// no install replaces a package in the cache under the check and the
// extractors of another, however the two packages' URLs name them. For a ZIP
// install (`tidy`) what an install that ended early left beside the install
// folder is dealt with first: an interrupted merge undone, staging folders removed.
Result<HeldInstallFolder> hold_install_folder(const InstallerOptions& options, bool tidy) {
    const auto dir = zip_install_dir();
    if (!dir) return fail("无法定位本地 Codex 安装目录。");
    const fs::path parent = dir->parent_path();
    if (auto made = create_dir_all(parent); !made) return fail("创建 Codex 安装目录失败：" + made.error());
    auto lock = lock_install_folder(parent / ".Codex.lock", options.install_lock_wait);
    if (!lock) return std::move(lock).take_error();
    if (tidy) {
        // An undo, like a merge, ends whole before the program does.
        const cancel::Guard guard(cancel::Wait::whole);
        if (!guard.held()) return fail(cancel::kCancelledText);
        for (const fs::path& folder : staging_places(*dir)) {
            if (auto restored = restore_interrupted_merge(folder, *dir); !restored) return std::move(restored).take_error();
        }
        for (const fs::path& folder : staging_places(*dir)) {
            if (auto swept = remove_left_staging(folder, *dir); !swept) return std::move(swept).take_error();
        }
    }
    return HeldInstallFolder{*dir, std::move(*lock)};
}

bool says_disk_full(const std::string& text) { return text.find(std::strerror(ENOSPC)) != std::string::npos; }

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

// Installs a ZIP package into the install folder that `held` holds.
Result<void> install_zip(const fs::path& package, const HeldInstallFolder& held, const InstallerOptions& options) {
    const fs::path* const dir = &held.dir;
    // A link in its place would carry every later install somewhere else.
    if (const auto st = path_status(*dir, Links::NoFollow); st && S_ISLNK(st->st_mode)) {
        return fail("创建 Codex 安装目录失败：" + utf8_lossy(dir->string()) + " 是符号链接，已拒绝使用。");
    }
    std::error_code ec;
    // An absolute path, so that a package named "-" or "-x" is never read as an option.
    const fs::path zip = fs::absolute(package, ec);
    // Neither extractor ever sees a package that the scan refuses. Every
    // entry is reached by its full path, at the longest in the staging folder.
    const fs::path parent = staging_parent(*dir);
    std::string pattern = (parent / (std::string(kStagingPrefix) + "XXXXXX")).string();
    if (auto checked = check_zip_entries(zip, fs::path(pattern) / "files"); !checked) {
        if (cancel::requested()) return fail(cancel::kCancelledText);
        return fail("Codex ZIP 包未通过检查，已拒绝安装：" + checked.error());
    }
    Staging staging;
    if (!staging.guard.held()) return fail(cancel::kCancelledText);
    if (::mkdtemp(pattern.data()) == nullptr) return fail("创建 Codex 安装目录失败：" + path_error_text(parent, errno));
    staging.path = pattern;
    for (const auto& folder : {staging.files(), staging.replaced()}) {
        if (::mkdir(folder.c_str(), 0700) != 0) return fail("创建 Codex 安装目录失败：" + path_error_text(folder, errno));
    }

    const std::string tool = options.zip_tool.empty() ? kZipToolProgram : options.zip_tool;
    if (auto by_tool = extract_zip_with_tool(tool, zip, staging.files()); !by_tool) {
        // Killed because the program ends: the folder goes, nothing else is tried.
        if (cancel::requested()) return fail(cancel::kCancelledText);
        const std::string tool_detail = by_tool.error();
        // Another extractor cannot help on a full disk.
        if (says_disk_full(tool_detail)) return fail(extractor_error(tool, tool_detail));
        if (auto cleared = staging.clear(); !cleared) {
            return fail(extractor_error(tool, tool_detail) + "\n" +
                        extractor_error(kInProcessZipExtractorName, "清空临时文件夹失败：" + cleared.error()));
        }
        auto fallback = extract_zip_in_process(zip, staging.files());
        if (!fallback && cancel::requested()) return fail(cancel::kCancelledText);
        if (!fallback) {
            return fail(extractor_error(tool, tool_detail) + "\n" +
                        extractor_error(kInProcessZipExtractorName, fallback.error()));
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
    // The package's files reach the disk before the merge's first step is
    // recorded, so that no power loss after it can leave the merged install
    // holding files whose data never got there (the journal keeps the steps,
    // not the data). The install folder lies on the staging folder's file
    // system, so one sync of that file system does it.
    if (auto synced = sync_file_system(staging.path.string()); !synced) {
        return fail("安装 Codex 文件失败：解压出的文件未能写入磁盘：" + synced.error());
    }
    const bool created = ::mkdir(dir->c_str(), 0777) == 0;
    if (!created) {
        const int error = errno;
        if (error != EEXIST) return fail("创建 Codex 安装目录失败：" + path_error_text(*dir, error));
        // Also a link put there since the check above: nothing is merged through it.
        if (!is_folder(*dir)) return fail("创建 Codex 安装目录失败：" + path_error_text(*dir, ENOTDIR));
    }
    // The last point at which the program's end stops the install: a merge
    // that has begun is never cut short.
    if (cancel::requested()) {
        if (created) ::rmdir(dir->c_str());
        return fail(cancel::kCancelledText);
    }
    std::optional<std::string> undo_failure;
    if (auto merged = merge_staged(staging.path, *dir, undo_failure); !merged) {
        std::string error = "安装 Codex 文件失败：" + merged.error();
        if (undo_failure) {
            error += "（未能完全恢复原有文件：" + *undo_failure + "。原有文件保留在 " +
                     utf8_lossy(staging.path.string()) + " 中，下次安装时会先恢复它们）";
            staging.keep();
        } else if (created) {
            ::rmdir(dir->c_str());
        }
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
    const bool local =
        source == ManifestSource::typed && !record->package_url.empty() && path_exists(record->package_url);
    if (local) {
        package = record->package_url;  // a local package: used where it lies, never checked
    } else {
        const auto local_data = platform::local_app_data_dir();
        if (!local_data) return fail("无法定位下载缓存目录。");
        const fs::path cache = *local_data / "tessaly" / "downloads";
        if (auto made = create_dir_all(cache); !made) return fail("创建下载缓存目录失败：" + made.error());
        package = cache / codex_package_file_name(*record);
    }
    const bool zip = ascii_iends_with(record->package_url, ".zip") || has_zip_extension(package);
    // A ZIP install, and any download into the package cache, holds the
    // install folder from before its download to its end: a second install
    // waits for it here, and no download replaces a package that a ZIP install
    // reads (a package is a ZIP by its URL or by its name, so one that is not
    // can come under a ZIP's name).
    std::optional<HeldInstallFolder> held;
    if (zip || !local) {
        auto taken = hold_install_folder(options, zip);
        if (!taken) return std::move(taken).take_error();
        held.emplace(std::move(*taken));
    }
    if (!local) {
        auto downloaded = download_package(app, *record, package, options);
        if (!downloaded) return std::move(downloaded).take_error();
    }

    emit_progress(app, "正在安装", 0, std::nullopt);
    if (zip) {
        auto installed = install_zip(package, *held, options);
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
