#include "provider_config/provider_config.hpp"

#include <algorithm>
#include <chrono>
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
    // Both locks are taken within the one wait, the data folder's first.
    const auto deadline = std::chrono::steady_clock::now() + lock_wait;
    const auto lock = lock_provider_saves(lock_wait);
    if (!lock) return fail(lock.error());
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    const auto home_lock =
        lock_codex_home(*home, *lock, std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (!home_lock) return fail(home_lock.error());
    return write_codex_config(*home, without_pasted_blanks(sent));
}

Result<void> save_provider_record(const CodexProviderConfig& sent, std::chrono::milliseconds lock_wait) {
    const CodexProviderConfig provider = without_pasted_blanks(sent);
    // The key goes nowhere when Codex's files could not take it: the command
    // that writes them would refuse it.
    if (auto fits = check_fits_codex_files(provider); !fits) return fits;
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
