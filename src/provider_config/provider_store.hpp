// The program's own provider list, "providers.json" in the "tessaly" folder of the
// local (else roaming) application data folder, and the credential entry that
// holds each provider's API key. The list never holds a key.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "common/records.hpp"
#include "common/result.hpp"
#include "common/tree.hpp"

namespace ambrel {

struct ProviderMetadata {
    std::string name;
    std::string base_url;
    std::string protocol;
    std::optional<std::string> default_model;
    std::string user_agent;

    bool operator==(const ProviderMetadata&) const = default;
};

const jr::Type& provider_metadata_type();
const jr::Type& provider_metadata_list_type();

ProviderMetadata provider_metadata_from_config(const CodexProviderConfig& provider);

// Reads the whole list from the file's text (strict: duplicate fields, positions).
Result<std::vector<ProviderMetadata>> provider_metadata_list_from_json(std::string_view text);

// The list in the file's form: an indented array, members in field order, no final
// line break.
Result<std::string> serialize_provider_metadata_list(const std::vector<ProviderMetadata>& list);

// "<local data>/tessaly/providers.json", else under the roaming folder;
// "无法找到应用数据目录" when neither folder is known.
Result<std::filesystem::path> providers_file_path();

// One save at a time, whichever program of the user runs it (two windows, a
// window and the headless runner): an advisory lock on ".save.lock" in the
// folder of "providers.json" (created when missing), held by the returned
// descriptor. Each provider command takes it before its first read and holds it
// past its last rename, Codex's two files and the list alike. Within `wait`
// another save holding it must end, else "另一个 Provider 配置保存正在进行，
// 请等它结束后再试。" and nothing is written. Anything but a regular file at
// the lock's name fails at once with its path and what it is.
inline constexpr std::chrono::milliseconds kSaveLockWait{10'000};
inline constexpr std::string_view kSaveInProgress = "另一个 Provider 配置保存正在进行，请等它结束后再试。";
Result<Descriptor> lock_provider_saves(std::chrono::milliseconds wait = kSaveLockWait);

// The list in file order; a missing file is an empty list. Only a regular file
// (links followed) is read: anything else there fails with "不是普通文件".
Result<std::vector<ProviderMetadata>> load_provider_records();

// Replaces the first record with the same name (byte for byte) in place, or appends
// the record, and writes the list back. A list that cannot be read is left as it is.
// The caller holds the save lock.
Result<void> store_provider_metadata(const ProviderMetadata& record);

// The credential entry's user name for a provider: "provider:" + name.
std::string provider_credential_user(std::string_view name);
inline constexpr std::string_view kCredentialService = "tessaly";

}  // namespace ambrel
