/*
 * Keeps the provider list as one JSON array on disk and updates it by reading it whole, changing
 * one record in memory and writing it whole again. Text read from disk is checked against the
 * static type descriptions before it becomes ProviderMetadata values; going out, the values become
 * ordered JSON and then indented text. The only state shared between calls is the file itself, so
 * a caller takes the lock here first and keeps the descriptor until its store has returned.
 */
#include "provider_config/provider_store.hpp"

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/cancel.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/known_folders.hpp"

namespace ambrel {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> optional_text(const ordered_json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

// The initialisers follow the field order of ProviderMetadata; most fields are plain strings, so a
// swapped pair would still compile. at() throws on an absent member, so records must first pass
// the typed read, and default_model must be present even when it is null.
ProviderMetadata metadata_from_record(const ordered_json& record) {
    return ProviderMetadata{
        record.at("name").get<std::string>(),
        record.at("base_url").get<std::string>(),
        record.at("protocol").get<std::string>(),
        optional_text(record.at("default_model")),
        record.at("user_agent").get<std::string>(),
    };
}

// ordered_json keeps insertion order, so the order of these assignments is the member order in the
// file.
ordered_json metadata_to_json(const ProviderMetadata& record) {
    ordered_json out = ordered_json::object();
    out["name"] = record.name;
    out["base_url"] = record.base_url;
    out["protocol"] = record.protocol;
    // An unset model is written as an explicit null, which optional_text turns back into nullopt.
    out["default_model"] = record.default_model ? ordered_json(*record.default_model) : ordered_json(nullptr);
    out["user_agent"] = record.user_agent;
    return out;
}

}  // namespace

// The member names here must match those used by metadata_from_record and metadata_to_json, or a
// saved list could not be loaded again.
const jr::Type& provider_metadata_type() {
    static const jr::Type type{
        jr::Kind::Struct,
        "ProviderMetadata",
        {
            {"name", &jr::string_type(), jr::Presence::Required},
            {"base_url", &jr::string_type(), jr::Presence::Required},
            {"protocol", &jr::string_type(), jr::Presence::Required},
            {"default_model", &jr::string_type(), jr::Presence::Optional},
            {"user_agent", &jr::string_type(), jr::Presence::Required},
        },
        nullptr,
    };
    return type;
}

const jr::Type& provider_metadata_list_type() {
    // Holding the element type by address is sound because it is a function-local static that
    // lives until the program ends.
    static const jr::Type type{jr::Kind::Seq, "", {}, &provider_metadata_type()};
    return type;
}

// The API key is dropped here, which keeps it out of everything that is serialized later.
ProviderMetadata provider_metadata_from_config(const CodexProviderConfig& provider) {
    return ProviderMetadata{provider.name, provider.base_url, provider.protocol, provider.default_model,
                            provider.user_agent};
}

Result<std::vector<ProviderMetadata>> provider_metadata_list_from_json(std::string_view text) {
    auto read = jr::read_text(provider_metadata_list_type(), text);
    if (!read) return std::move(read).take_error();
    std::vector<ProviderMetadata> list;
    list.reserve(read->size());
    for (const auto& record : read.value()) list.push_back(metadata_from_record(record));
    return list;
}

Result<std::string> serialize_provider_metadata_list(const std::vector<ProviderMetadata>& list) {
    ordered_json array = ordered_json::array();
    for (const auto& record : list) array.push_back(metadata_to_json(record));
    // dump throws when a string is not valid UTF-8; catching it turns such a record into an
    // ordinary failure.
    try {
        return array.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

Result<std::filesystem::path> providers_file_path() {
    std::optional<fs::path> base = platform::local_app_data_dir();
    if (!base) base = platform::roaming_app_data_dir();
    if (!base) return fail("无法找到应用数据目录");
    return *base / "tessaly" / "providers.json";
}

Result<Descriptor> lock_provider_saves(std::chrono::milliseconds wait) {
    auto path = providers_file_path();
    if (!path) return std::move(path).take_error();
    if (auto made = create_dir_all(path->parent_path(), 0777); !made) {
        return fail("创建应用数据目录失败: " + made.error());
    }
    const fs::path lock_path = path->parent_path() / ".save.lock";
    Descriptor lock(lock_file(lock_path, wait));
    // The reason for a failed lock is in errno, so no call that could change it may come between
    // lock_file and these checks.
    if (lock.get() < 0) {
        if (errno == EWOULDBLOCK) return fail(std::string(kSaveInProgress));
        if (errno == ECANCELED) return fail(cancel::kCancelledText);
        return fail("锁定 Provider 配置失败: " + lock_file_error_text(lock_path, errno));
    }
    return lock;
}

Result<std::vector<ProviderMetadata>> load_provider_records() {
    auto path = providers_file_path();
    if (!path) return std::move(path).take_error();
    // Only a regular file (links followed) is read: a FIFO or device there is
    // refused, never waited on or read without end while the save lock is
    // held. The list is not capped in size.
    ReadError read_error{};
    const std::optional<std::string> text =
        read_regular_file(*path, std::numeric_limits<std::size_t>::max(), &read_error);
    if (!text) {
        // Only ENOENT counts as an empty list. If other read errors did too, the next store would
        // replace the existing list with a single record.
        if (read_error.errno_value == ENOENT) return std::vector<ProviderMetadata>{};
        return fail("读取 Provider 元数据失败: " + read_error.message);
    }
    if (!is_valid_utf8(*text)) return fail("读取 Provider 元数据失败: the file is not valid UTF-8");
    auto list = provider_metadata_list_from_json(*text);
    if (!list) return fail("解析 Provider 元数据失败: " + list.error());
    return list;
}

Result<void> store_provider_metadata(const ProviderMetadata& record) {
    auto loaded = load_provider_records();
    if (!loaded) return std::move(loaded).take_error();
    std::vector<ProviderMetadata>& list = loaded.value();
    bool replaced = false;
    for (auto& existing : list) {
        // With records a and b, saving b overwrites index 1 and saving c appends at index 2. The
        // search stops at the first match, so a later duplicate name stays unchanged.
        if (existing.name == record.name) {
            existing = record;
            replaced = true;
            break;
        }
    }
    if (!replaced) list.push_back(record);

    auto path = providers_file_path();
    if (!path) return std::move(path).take_error();
    if (auto made = create_dir_all(path->parent_path(), 0777); !made) {
        return fail("创建应用数据目录失败: " + made.error());
    }
    // What an interrupted earlier write of the list left beside it (under the
    // save lock, no other save is writing it now).
    const fs::path target = resolve_symlinks(*path);
    remove_stale_temporaries(target.parent_path(), target.filename().string());
    // The text is complete before the write begins, so a record that cannot be serialized leaves
    // the old list in place.
    auto text = serialize_provider_metadata_list(list);
    if (!text) return fail("序列化 Provider 元数据失败: " + text.error());
    if (auto written = write_file_atomic(*path, *text); !written) {
        return fail("写入 Provider 元数据失败: " + written.error());
    }
    return {};
}

std::string provider_credential_user(std::string_view name) {
    std::string user = "provider:";
    user.append(name);
    return user;
}

}  // namespace ambrel
