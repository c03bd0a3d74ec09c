// The mirror manifest and the other package sources of the install step.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "installer/installer.hpp"

namespace ambrel {

namespace fs = std::filesystem;

namespace {

// Without dots, since is_package_file_name compares them with the text after the last dot of a
// file name; the suffixes below keep theirs, since they are matched against the end of a whole
// URL.
constexpr std::array<std::string_view, 6> kPackageExtensions = {"msixbundle", "msix", "exe", "zip", "dmg", "pkg"};
constexpr std::array<std::string_view, 6> kDirectUrlSuffixes = {".exe", ".msix", ".msixbundle",
                                                               ".zip", ".dmg",  ".pkg"};

bool is_package_file_name(const std::string& file_name) {
    const auto dot = file_name.rfind('.');
    // A name that only begins with a dot, such as ".exe", has no base name and is refused.
    // "app.v2.ZIP" is judged by "ZIP" alone and passes, as case is ignored.
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(file_name).substr(dot + 1);
    if (!is_valid_utf8(ext)) return false;
    for (const auto candidate : kPackageExtensions) {
        if (ascii_iequals(ext, candidate)) return true;
    }
    return false;
}

bool is_direct_package_url(std::string_view text) {
    for (const auto suffix : kDirectUrlSuffixes) {
        if (ascii_iends_with(text, suffix)) return true;
    }
    // The default package address is compared whole, so it counts as a direct package whatever its
    // ending.
    return ascii_iequals(text, kDefaultMirrorPackageUrl);
}

MirrorManifest single(MirrorToolPackage record) {
    MirrorManifest manifest;
    manifest.tools.push_back(std::move(record));
    return manifest;
}

// The first package file of a local folder, in listing order.
Result<MirrorManifest> manifest_of_folder(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("读取本地镜像目录失败：" + os_error_text(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // the listing itself failed part way: nothing more to walk
        const fs::path path = fs::path(folder) / it->path().filename();
        std::error_code type_ec;
        // Links are followed. An entry that cannot be examined gives false here, so it is passed
        // over and the walk goes on.
        if (!fs::is_regular_file(path, type_ec)) continue;
        if (!is_package_file_name(path.filename().string())) continue;
        auto record = local_package_record(path);
        // The first matching entry decides: if its path is refused, the whole lookup fails and no
        // later entry is tried. The order of a directory listing is unspecified, so with several
        // packages in the folder any of them may come first.
        if (!record) return std::move(record).take_error();
        return single(std::move(*record));
    }
    return fail("本地镜像目录中没有找到 Windows 安装包。");
}

Result<MirrorManifest> fetch_manifest(const std::string& manifest_url, const InstallerOptions& options) {
    http::ClientOptions client_options;
    client_options.timeout = options.manifest_timeout;
    client_options.extra_ca_file = options.extra_ca_file;
    auto client = http::Client::create(client_options);
    if (!client) return fail("创建网络请求失败：" + client.error());
    auto response = client->get(manifest_url);
    if (!response) return fail("无法连接镜像源：" + response.error());
    // A reply with an error status still counts as a response, so the status is tested before the
    // body is read and parsed as a manifest.
    if (!response->success()) return fail("镜像源返回异常状态：" + http::status_text(response->status()));
    auto body = response->read_to_end(kMaxManifestBytes);
    if (!body) return fail("镜像清单格式无效：" + body.error());
    auto manifest = mirror_manifest_from_text(*body);
    if (!manifest) return fail("镜像清单格式无效：" + manifest.error());
    return manifest;
}

}  // namespace

std::string platform_from_package_name(std::string_view name) {
    const std::string lower = ascii_lower(name);
    if (ascii_iends_with(lower, ".dmg") || ascii_iends_with(lower, ".pkg")) {
        // "x86_64" does not contain "x64", so each spelling needs its own test. "App-x86_64.dmg"
        // gives macos-x64, "App.dmg" gives macos-arm64, and a name with neither macOS ending gives
        // windows-x64 without a look at its architecture.
        const bool intel = lower.find("x64") != std::string::npos || lower.find("x86_64") != std::string::npos ||
                           lower.find("intel") != std::string::npos;
        return intel ? "macos-x64" : "macos-arm64";
    }
    return "windows-x64";
}

// Checks only that the path is UTF-8; that the file exists, and what kind it is, is for the caller
// to establish first.
Result<MirrorToolPackage> local_package_record(const fs::path& path) {
    const std::string text = path.string();
    if (!is_valid_utf8(text)) return fail("本地安装包路径包含无法识别的字符。");
    return MirrorToolPackage{"codex", "local", platform_from_package_name(text), text, "local-file",
                             std::string("本地默认安装包")};
}

Result<MirrorManifest> read_mirror_manifest(const std::string& base_url) {
    return read_mirror_manifest(base_url, InstallerOptions{});
}

Result<MirrorManifest> read_mirror_manifest(const std::string& base_url, const InstallerOptions& options) {
    ManifestSource source = ManifestSource::typed;
    return read_mirror_manifest(base_url, options, source);
}

Result<MirrorManifest> read_mirror_manifest(const std::string& base_url, const InstallerOptions& options,
                                            ManifestSource& source) {
    // Set before anything can fail, so `source` holds a defined value on every return. It becomes
    // `network` only just before the manifest is fetched, and stays so when that fetch fails.
    source = ManifestSource::typed;
    const std::string t(trim(base_url));

    // An existing local file or folder (links followed). A text holding a NUL
    // names no file (path_status refuses it).
    if (const auto st = t.empty() ? std::nullopt : path_status(t)) {
        // A file named outright is taken whatever its extension; only the folder search filters by
        // extension.
        if (S_ISREG(st->st_mode)) {
            auto record = local_package_record(t);
            if (!record) return std::move(record).take_error();
            return single(std::move(*record));
        }
        return manifest_of_folder(t);
    }

    // A direct package URL.
    if (is_direct_package_url(t)) {
        // The suffix chose this branch, so a bare "setup.exe" that is no existing path fails here
        // as a bad package address, not below as a bad mirror address.
        if (!check_web_url(t).accepted()) return fail("安装包地址无效，请填写完整的 http(s) 地址。");
        return single(MirrorToolPackage{"codex", "latest", platform_from_package_name(t), t, "mirror-direct",
                                        std::string("Codex App 镜像最新 Windows 包")});
    }

    // The base URL of a mirror.
    std::string base = t;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!check_web_url(base).accepted()) return fail("镜像地址无效，请填写完整的 http(s) 地址。");
    source = ManifestSource::network;
    return fetch_manifest(base + "/manifest.json", options);
}

}  // namespace ambrel
