// The diagnostics log: JSON lines appended to codex-open.jsonl. Best effort:
// nothing here ever reports a failure or throws.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

namespace ambrel {

// <LocalAppData | RoamingAppData | temp>/Ambrel Codex/logs/codex-open.jsonl,
// computed afresh on every call; creates nothing.
std::filesystem::path diagnostic_log_path();

// Appends {"event":…,"payload":…,"timeMs":…} and a line feed in one write.
// Callable from any thread at the same time.
void append_diagnostic_event(std::string_view event, nlohmann::json payload) noexcept;

}  // namespace ambrel
