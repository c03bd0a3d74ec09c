#include "launcher/launcher.hpp"

namespace ambrel {

Result<void> open_codex(std::optional<bool>) { return fail("Codex launcher is not built yet"); }

}  // namespace ambrel
