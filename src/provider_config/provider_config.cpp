#include "provider_config/provider_config.hpp"

namespace ambrel {

Result<void> write_provider_config(const CodexProviderConfig&) {
    return fail("Codex provider configuration is not built yet");
}

Result<void> save_provider_record(const CodexProviderConfig&) {
    return fail("Codex provider configuration is not built yet");
}

}  // namespace ambrel
