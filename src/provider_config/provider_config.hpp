// Codex provider configuration: rewrites Codex's config.toml / auth.json and keeps
// the program's provider list with the key in the system credential store.
#pragma once

#include "common/records.hpp"
#include "common/result.hpp"
#include "provider_config/provider_store.hpp"

namespace ambrel {

// Both commands take the Unicode white space off both ends of `base_url` and
// `api_key` before anything is stored; every other field is used as sent. Each
// runs under the save lock (lock_provider_saves), waiting up to `lock_wait` for
// another save; save_provider_record holds it from the credential entry to the
// list, so a record and its key always come from the same save.
Result<void> write_provider_config(const CodexProviderConfig& provider,
                                   std::chrono::milliseconds lock_wait = kSaveLockWait);
Result<void> save_provider_record(const CodexProviderConfig& provider,
                                  std::chrono::milliseconds lock_wait = kSaveLockWait);

}  // namespace ambrel
