// DevTools target records: one entry of the "/json/list" target list of a
// DevTools port, and the summary object per target that the localiser logs.
// The list comes from a peer that may be hostile: its length, the time taken to
// read it and the size of what is logged of it are bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace ambrel {

struct InspectorTarget {
    std::string title;  // absent: empty
    std::string url;    // absent: empty
    std::string type;   // required
    std::optional<std::string> webSocketDebuggerUrl;  // absent or null: none; "" is a value
};

// The record type "InspectorTarget" for the strict reader.
const jr::Type& inspector_target_type();

// Most entries a target list may hold; a longer list is unreadable. A real
// list holds a handful.
inline constexpr std::size_t kMaxInspectorTargets = 1000;

// Longest webSocketDebuggerUrl read; an entry with a longer one makes the list
// unreadable. A real one is under 100 bytes.
inline constexpr std::size_t kMaxWebSocketUrlBytes = 64 * 1024;

// Reads a whole target-list body: a JSON array of InspectorTarget entries (as
// objects or as arrays of the four fields). One rejected entry rejects the list,
// and so does an entry beyond kMaxInspectorTargets ("invalid length, expected at
// most 1000 elements") or a webSocketDebuggerUrl beyond kMaxWebSocketUrlBytes
// ("invalid length, expected a string of at most 65536 bytes"); members with
// other keys are checked but not kept. With a
// deadline, reading that is still going on when it passes fails with "time limit
// reached". Errors end with " at line L column C".
Result<std::vector<InspectorTarget>> read_inspector_targets(
    std::string_view body, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Most targets summarised for the log.
inline constexpr std::size_t kMaxSummarisedTargets = 16;

// {"hasWebSocket","title","type","url"} per target, in list order, for the first
// kMaxSummarisedTargets targets; each text is cut to kMaxLoggedTextBytes by
// cut_log_text.
nlohmann::json describe_debug_targets(const std::vector<InspectorTarget>& targets);

}  // namespace ambrel
