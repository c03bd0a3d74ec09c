#include "common/records.hpp"

namespace ambrel {
namespace {

using jr::Field;
using jr::Kind;
using jr::Presence;
using jr::Type;

std::optional<std::string> opt_text(const ordered_json& v) {
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}

ordered_json opt_json(const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

const Type& string_t() { return jr::string_type(); }

CodexProviderConfig provider_config_from_fields(const ordered_json& f) {
    return CodexProviderConfig{f["name"].get<std::string>(),     f["base_url"].get<std::string>(),
                               f["api_key"].get<std::string>(),  f["protocol"].get<std::string>(),
                               opt_text(f["default_model"]),     f["user_agent"].get<std::string>()};
}

MirrorToolPackage tool_package_from_fields(const ordered_json& f) {
    return MirrorToolPackage{f["toolId"].get<std::string>(),    f["version"].get<std::string>(),
                             f["platform"].get<std::string>(),  f["packageUrl"].get<std::string>(),
                             f["checksumSha256"].get<std::string>(), opt_text(f["releaseNotes"])};
}

UpdateManifest update_manifest_from_fields(const ordered_json& f) {
    UpdateManifest m{f["version"].get<std::string>(), f["downloadUrl"].get<std::string>(),
                     opt_text(f["sha256"]), opt_text(f["notes"]), std::nullopt};
    if (!f["downloads"].is_null()) {
        std::map<std::string, UpdateDownload> downloads;
        for (const auto& [key, d] : f["downloads"].items()) {
            downloads[key] = UpdateDownload{d["downloadUrl"].get<std::string>(), opt_text(d["sha256"])};
        }
        m.downloads = std::move(downloads);
    }
    return m;
}

}  // namespace

const jr::Type& codex_provider_config_type() {
    static const Type t{Kind::Struct,
                        "CodexProviderConfig",
                        {Field{"name", &string_t()}, Field{"base_url", &string_t()},
                         Field{"api_key", &string_t()}, Field{"protocol", &string_t()},
                         Field{"default_model", &string_t(), Presence::Optional},
                         Field{"user_agent", &string_t()}},
                        nullptr};
    return t;
}

Result<CodexProviderConfig> provider_config_from_value(const nlohmann::json& value) {
    auto fields = jr::read_value(codex_provider_config_type(), value);
    if (!fields) return std::move(fields).take_error();
    return provider_config_from_fields(*fields);
}

const jr::Type& mirror_tool_package_type() {
    static const Type t{Kind::Struct,
                        "MirrorToolPackage",
                        {Field{"toolId", &string_t()}, Field{"version", &string_t()},
                         Field{"platform", &string_t()}, Field{"packageUrl", &string_t()},
                         Field{"checksumSha256", &string_t()},
                         Field{"releaseNotes", &string_t(), Presence::Optional}},
                        nullptr};
    return t;
}

const jr::Type& mirror_manifest_type() {
    static const Type tools{Kind::Seq, "", {}, &mirror_tool_package_type()};
    static const Type t{Kind::Struct, "MirrorManifest", {Field{"tools", &tools}}, nullptr};
    return t;
}

Result<MirrorManifest> mirror_manifest_from_text(std::string_view text) {
    auto fields = jr::read_text(mirror_manifest_type(), text);
    if (!fields) return std::move(fields).take_error();
    MirrorManifest m;
    for (const auto& p : (*fields)["tools"]) m.tools.push_back(tool_package_from_fields(p));
    return m;
}

ordered_json mirror_manifest_to_json(const MirrorManifest& manifest) {
    ordered_json tools = ordered_json::array();
    for (const auto& p : manifest.tools) {
        ordered_json o;
        o["toolId"] = p.tool_id;
        o["version"] = p.version;
        o["platform"] = p.platform;
        o["packageUrl"] = p.package_url;
        o["checksumSha256"] = p.checksum_sha256;
        if (p.release_notes) o["releaseNotes"] = *p.release_notes;
        tools.push_back(std::move(o));
    }
    ordered_json out;
    out["tools"] = std::move(tools);
    return out;
}

ordered_json install_status_to_json(const InstallStatus& s) {
    ordered_json o;
    o["installed"] = s.installed;
    o["installed_version"] = opt_json(s.installed_version);
    o["available_version"] = opt_json(s.available_version);
    o["message"] = s.message;
    return o;
}

ordered_json codex_download_progress_to_json(const CodexDownloadProgress& p) {
    ordered_json o;
    o["phase"] = p.phase;
    o["downloadedBytes"] = p.downloaded_bytes;
    o["totalBytes"] = p.total_bytes ? ordered_json(*p.total_bytes) : ordered_json(nullptr);
    return o;
}

const jr::Type& update_download_type() {
    static const Type t{Kind::Struct,
                        "UpdateDownload",
                        {Field{"downloadUrl", &string_t()},
                         Field{"sha256", &string_t(), Presence::Optional}},
                        nullptr};
    return t;
}

const jr::Type& update_manifest_type() {
    static const Type downloads{Kind::Map, "", {}, &update_download_type()};
    static const Type t{Kind::Struct,
                        "UpdateManifest",
                        {Field{"version", &string_t()}, Field{"downloadUrl", &string_t()},
                         Field{"sha256", &string_t(), Presence::Optional},
                         Field{"notes", &string_t(), Presence::Optional},
                         Field{"downloads", &downloads, Presence::Optional}},
                        nullptr};
    return t;
}

Result<UpdateManifest> update_manifest_from_value(const nlohmann::json& value) {
    auto fields = jr::read_value(update_manifest_type(), value);
    if (!fields) return std::move(fields).take_error();
    return update_manifest_from_fields(*fields);
}

Result<UpdateManifest> update_manifest_from_text(std::string_view text) {
    auto fields = jr::read_text(update_manifest_type(), text);
    if (!fields) return std::move(fields).take_error();
    return update_manifest_from_fields(*fields);
}

ordered_json update_manifest_to_json(const UpdateManifest& m) {
    ordered_json o;
    o["version"] = m.version;
    o["downloadUrl"] = m.download_url;
    o["sha256"] = opt_json(m.sha256);
    o["notes"] = opt_json(m.notes);
    if (m.downloads) {
        ordered_json d = ordered_json::object();
        for (const auto& [key, entry] : *m.downloads) {
            ordered_json e;
            e["downloadUrl"] = entry.download_url;
            e["sha256"] = opt_json(entry.sha256);
            d[key] = std::move(e);
        }
        o["downloads"] = std::move(d);
    } else {
        o["downloads"] = nullptr;
    }
    return o;
}

ordered_json update_install_result_to_json(const UpdateInstallResult& r) {
    ordered_json o;
    o["version"] = r.version;
    o["path"] = r.path;
    o["reusedCachedFile"] = r.reused_cached_file;
    return o;
}

UpdateDownloadProgress make_update_download_progress(std::uint64_t downloaded,
                                                     std::optional<std::uint64_t> total) {
    UpdateDownloadProgress p{downloaded, total, std::nullopt};
    if (total && *total > 0) {
        // floor(downloaded * 100 / total), the product taken in 128 bits.
        __extension__ using u128 = unsigned __int128;
        const auto pct = static_cast<std::uint64_t>(static_cast<u128>(downloaded) * 100 / *total);
        p.percent = pct > 100 ? 100 : pct;
    }
    return p;
}

ordered_json update_download_progress_to_json(const UpdateDownloadProgress& p) {
    ordered_json o;
    o["downloaded"] = p.downloaded;
    o["total"] = p.total ? ordered_json(*p.total) : ordered_json(nullptr);
    o["percent"] = p.percent ? ordered_json(*p.percent) : ordered_json(nullptr);
    return o;
}

const jr::Type& feedback_request_type() {
    static const Type t{Kind::Struct,
                        "FeedbackRequest",
                        {Field{"endpointUrl", &string_t()}, Field{"category", &string_t()},
                         Field{"contact", &string_t()}, Field{"message", &string_t()},
                         Field{"appVersion", &string_t()}},
                        nullptr};
    return t;
}

Result<FeedbackRequest> feedback_request_from_value(const nlohmann::json& value) {
    auto fields = jr::read_value(feedback_request_type(), value);
    if (!fields) return std::move(fields).take_error();
    const auto& f = *fields;
    return FeedbackRequest{f["endpointUrl"].get<std::string>(), f["category"].get<std::string>(),
                           f["contact"].get<std::string>(), f["message"].get<std::string>(),
                           f["appVersion"].get<std::string>()};
}

ordered_json feedback_result_to_json(const FeedbackResult& r) {
    ordered_json o;
    o["ok"] = r.ok;
    o["message"] = r.message;
    return o;
}

}  // namespace ambrel
