// Codex launcher: opens Codex, in enhanced mode with the localisers.
#pragma once

#include <optional>

#include "common/result.hpp"

namespace ambrel {

// An absent flag counts as true.
Result<void> open_codex(std::optional<bool> enhanced_menu);

}  // namespace ambrel
