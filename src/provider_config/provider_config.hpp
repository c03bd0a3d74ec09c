// Codex provider configuration: rewrites Codex's config.toml / auth.json and keeps
// the program's provider list with the key in the system credential store.
#pragma once

#include "common/records.hpp"
#include "common/result.hpp"

namespace ambrel {

Result<void> write_provider_config(const CodexProviderConfig& provider);
Result<void> save_provider_record(const CodexProviderConfig& provider);

}  // namespace ambrel
