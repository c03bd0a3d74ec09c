#include "provider_config/provider_config.hpp"

#include <string>

#include "common/text.hpp"
#include "platform/credentials.hpp"
#include "provider_config/codex_config.hpp"
#include "provider_config/provider_store.hpp"

namespace ambrel {
namespace {

// White space around the Base URL or the key, as a paste brings it, would reach
// Codex inside its request path or after "Bearer ": neither is ever stored with it.
CodexProviderConfig without_pasted_blanks(CodexProviderConfig provider) {
    provider.base_url = std::string(trim(provider.base_url));
    provider.api_key = std::string(trim(provider.api_key));
    return provider;
}

}  // namespace

Result<void> write_provider_config(const CodexProviderConfig& sent, std::chrono::milliseconds lock_wait) {
    auto home = codex_home_dir();
    if (!home) return std::move(home).take_error();
    const auto lock = lock_provider_saves(lock_wait);
    if (!lock) return fail(lock.error());
    return write_codex_config(*home, without_pasted_blanks(sent));
}

Result<void> save_provider_record(const CodexProviderConfig& sent, std::chrono::milliseconds lock_wait) {
    const CodexProviderConfig provider = without_pasted_blanks(sent);
    const auto lock = lock_provider_saves(lock_wait);
    if (!lock) return fail(lock.error());
    {
        // The entry is released right after the key was handed over.
        auto entry = platform::open_credential_entry(kCredentialService, provider_credential_user(provider.name));
        if (!entry) return fail("打开系统凭据失败: " + entry.error());
        if (auto stored = entry->set_password(provider.api_key); !stored) {
            return fail("保存 API Key 到系统凭据失败: " + stored.error());
        }
    }
    return store_provider_metadata(provider_metadata_from_config(provider));
}

}  // namespace ambrel
