#include "updater/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/cancel.hpp"
#include "common/download.hpp"
#include "common/files.hpp"
#include "common/tree.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "platform/process.hpp"

namespace ambrel {
namespace fs = std::filesystem;

namespace {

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

bool digest_matches(const std::string& digest, const std::string& expected_sha256) {
    const std::string_view expected = trim(expected_sha256);
    return expected.size() == digest.size() && ascii_iequals(expected, digest);
}

// The update cache folder, owner-only: what is in it gets started. A link in its
// place is refused rather than followed: where it leads would decide what starts.
Result<void> make_cache_folder(const fs::path& cache) {
    if (auto made = create_dir_all(cache.parent_path()); !made) return made;
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return fail(path_error_text(cache, errno));
    struct stat st {};
    if (::lstat(cache.c_str(), &st) != 0) return fail(path_error_text(cache, errno));
    const std::string shown = utf8_lossy(cache.string());
    if (S_ISLNK(st.st_mode)) {
        return fail(shown + " 是一个链接。更新缓存存放将被启动的安装包，只用真实的文件夹，不跟随链接；请删除这个链接后重试。");
    }
    if (!S_ISDIR(st.st_mode)) return fail(shown + " 已存在，但不是文件夹；请移走它后重试。");
    if ((st.st_mode & 07777) != 0700 && ::chmod(cache.c_str(), 0700) != 0) return fail(path_error_text(cache, errno));
    return {};
}

// The update cache folder locked (an advisory lock on the folder itself),
// within `wait`. A run holds it from looking at the installer to starting it,
// and from saving a download to starting it, so that no other run replaces or
// removes the installer between one run's check and its start; the downloads
// themselves run outside it, each into a file of its own.
Result<Descriptor> lock_cache_folder(const fs::path& cache, std::chrono::milliseconds wait) {
    Descriptor folder(::open(cache.c_str(), kOpenFolder));
    if (folder.get() < 0) return fail("无法创建更新缓存目录：" + path_error_text(cache, errno));
    if (const int error = lock_within(folder.get(), wait)) {
        if (error == EWOULDBLOCK) return fail("另一个更新正在进行，请等它结束后再试。");
        if (error == ECANCELED) return fail(cancel::kCancelledText);
        return fail("锁定更新缓存目录失败：" + path_error_text(cache, error));
    }
    return folder;
}

// Whether the entry at the installer's name can be started as it is: a regular
// file that passes the check, executable for its owner (the bit is added, the
// other bits kept). A read failure counts as failing the check.
bool cached_installer_usable(const fs::path& installer, const struct stat& st,
                             const std::optional<std::string>& expected_sha256) {
    if (!S_ISREG(st.st_mode)) return false;
    const auto ok = verify_update_installer(installer, expected_sha256);
    if (!ok || !*ok) return false;
    return (st.st_mode & S_IXUSR) != 0 || ::chmod(installer.c_str(), (st.st_mode & 07777) | S_IXUSR) == 0;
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
    if (!expected_sha256) {
        const auto st = path_status(path, Links::NoFollow);
        return st && S_ISREG(st->st_mode);
    }
    FileStep step = FileStep::open;
    auto digest = sha256_file(path, &step);
    if (!digest) {
        return fail((step == FileStep::open ? "读取新版本安装包失败：" : "校验新版本安装包失败：") + digest.error());
    }
    return digest_matches(*digest, *expected_sha256);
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
    if (auto made = make_cache_folder(cache); !made) return fail("无法创建更新缓存目录：" + made.error());

    const fs::path installer = cache / update_installer_file_name(manifest);
    const std::string shown_path = utf8_lossy(installer.string());

    // Only a regular file at the installer's name that can be read, passes the
    // check and can be made executable is reused. Anything else there (a link,
    // FIFO or other special file, a folder, a file that cannot be read, has
    // another digest or is not ours to change) is removed, never opened unless
    // it is a regular file, and the installer downloaded again, so that nothing
    // left in the cache holds up a later update.
    {
        auto lock = lock_cache_folder(cache, options.cache_lock_wait);
        if (!lock) return std::move(lock).take_error();
        if (const auto cached = path_status(installer, Links::NoFollow)) {
            if (cached_installer_usable(installer, *cached, manifest.sha256)) {
                auto started = launch_update_installer(installer);
                if (!started) return std::move(started).take_error();
                return UpdateInstallResult{manifest.version, shown_path, true};
            }
            if (auto removed = remove_tree(installer); !removed)
                return fail("移除无法使用的缓存安装包失败：" + shown_path + "：" + removed.error());
        }
    }

    download::Options download_options;
    download_options.client.timeout = options.download_timeout;
    download_options.client.extra_ca_file = options.extra_ca_file;
    // Without a digest only an authenticated server vouches for the file, on every hop.
    download_options.client.https_only_redirects = !manifest.sha256;
    download_options.report_end = true;
    download_options.max_unsized_body = options.max_unsized_body;
    auto got = download::fetch(checked.url->href(), installer, download_options,
                               [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
                                   app.emit(kUpdateProgressEvent, update_download_progress_to_json(
                                                                      make_update_download_progress(downloaded, total)));
                               });
    if (!got) {
        switch (got.step) {
            case download::Step::create: return fail("创建下载文件失败：" + got.detail);
            case download::Step::client: return fail("创建下载请求失败：" + got.detail);
            case download::Step::request: return fail("无法下载新版本安装包：" + got.detail);
            case download::Step::status: return fail("新版本下载服务器返回异常状态：" + got.detail);
            case download::Step::read: return fail("读取新版本安装包失败：" + got.detail);
            case download::Step::write: break;
        }
        return fail("写入新版本安装包失败：" + got.detail);
    }
    // A file that fails its check is discarded, never renamed or started.
    if (manifest.sha256 && !digest_matches(got.file->sha256(), *manifest.sha256))
        return fail("校验新版本安装包失败：下载的文件与更新清单给出的 SHA-256 不一致。");
    auto lock = lock_cache_folder(cache, options.cache_lock_wait);
    if (!lock) return std::move(lock).take_error();
    // Executable only now that it has passed its check.
    if (auto saved = got.file->commit(0700); !saved) return fail("保存新版本安装包失败：" + saved.error());

    auto started = launch_update_installer(installer);
    if (!started) return std::move(started).take_error();
    return UpdateInstallResult{manifest.version, shown_path, false};
}

}  // namespace ambrel
