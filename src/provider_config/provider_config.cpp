#include "provider_config/provider_config.hpp"

#include "platform/credentials.hpp"
#include "provider_config/codex_config.hpp"
#include "provider_config/provider_store.hpp"

namespace ambrel {

Result<void> write_provider_config(const CodexProviderConfig& provider) {
    auto home = codex_home_dir();
    if (!home) return std::move(home).take_error();
    return write_codex_config(*home, provider);
}

Result<void> save_provider_record(const CodexProviderConfig& provider) {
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
