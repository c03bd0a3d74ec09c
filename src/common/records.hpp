// The records that cross the command bridge, with their readers and writers.
// Writers keep each record's own key order (not alphabetical).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace ambrel {

using ordered_json = nlohmann::ordered_json;

// ---- provider configuration --------------------------------------------------
struct CodexProviderConfig {
    std::string name;
    std::string base_url;
    std::string api_key;
    std::string protocol;
    std::optional<std::string> default_model;
    std::string user_agent;
};
const jr::Type& codex_provider_config_type();
Result<CodexProviderConfig> provider_config_from_value(const nlohmann::json& value);

// ---- installer ----------------------------------------------------------------
struct MirrorToolPackage {
    std::string tool_id;
    std::string version;
    std::string platform;
    std::string package_url;
    std::string checksum_sha256;
    std::optional<std::string> release_notes;
};
struct MirrorManifest {
    std::vector<MirrorToolPackage> tools;
};
const jr::Type& mirror_tool_package_type();
const jr::Type& mirror_manifest_type();
Result<MirrorManifest> mirror_manifest_from_text(std::string_view text);
ordered_json mirror_manifest_to_json(const MirrorManifest& manifest);

struct InstallStatus {
    bool installed = false;
    std::optional<std::string> installed_version;
    std::optional<std::string> available_version;
    std::string message;
};
ordered_json install_status_to_json(const InstallStatus& status);

struct CodexDownloadProgress {
    std::string phase;
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
};
ordered_json codex_download_progress_to_json(const CodexDownloadProgress& progress);

// ---- self-update ----------------------------------------------------------------
struct UpdateDownload {
    std::string download_url;
    std::optional<std::string> sha256;
};
struct UpdateManifest {
    std::string version;
    std::string download_url;
    std::optional<std::string> sha256;
    std::optional<std::string> notes;
    std::optional<std::map<std::string, UpdateDownload>> downloads;
};
const jr::Type& update_download_type();
const jr::Type& update_manifest_type();
Result<UpdateManifest> update_manifest_from_value(const nlohmann::json& value);
Result<UpdateManifest> update_manifest_from_text(std::string_view text);
ordered_json update_manifest_to_json(const UpdateManifest& manifest);

struct UpdateInstallResult {
    std::string version;
    std::string path;
    bool reused_cached_file = false;
};
ordered_json update_install_result_to_json(const UpdateInstallResult& result);

struct UpdateDownloadProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> percent;
};
// Builds the payload with percent = downloaded * 100 / total (floor, capped at 100),
// none when the total is unknown or 0.
UpdateDownloadProgress make_update_download_progress(std::uint64_t downloaded,
                                                     std::optional<std::uint64_t> total);
ordered_json update_download_progress_to_json(const UpdateDownloadProgress& progress);

// ---- feedback ----------------------------------------------------------------
struct FeedbackRequest {
    std::string endpoint_url;
    std::string category;
    std::string contact;
    std::string message;
    std::string app_version;
};
const jr::Type& feedback_request_type();
Result<FeedbackRequest> feedback_request_from_value(const nlohmann::json& value);

struct FeedbackResult {
    bool ok = true;
    std::string message;
};
ordered_json feedback_result_to_json(const FeedbackResult& result);

}  // namespace ambrel
