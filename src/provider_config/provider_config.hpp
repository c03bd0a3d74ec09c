// Codex provider configuration: rewrites Codex's config.toml / auth.json and keeps
// the program's provider list with the key in the system credential store.
#pragma once

#include "common/records.hpp"
#include "common/result.hpp"

namespace ambrel {

// Both commands take the Unicode white space off both ends of `base_url` and
// `api_key` before anything is stored; every other field is used as sent.
Result<void> write_provider_config(const CodexProviderConfig& provider);
Result<void> save_provider_record(const CodexProviderConfig& provider);

}  // namespace ambrel
