// DevTools target records: one entry of the "/json/list" target list of a
// DevTools port, and the summary object per target that the localiser logs.
#pragma once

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

// Reads a whole target-list body: a JSON array of InspectorTarget entries (as
// objects or as arrays of the four fields). One rejected entry rejects the list;
// errors end with " at line L column C".
Result<std::vector<InspectorTarget>> read_inspector_targets(std::string_view body);

// {"hasWebSocket","title","type","url"} per target, in list order.
nlohmann::json describe_debug_targets(const std::vector<InspectorTarget>& targets);

}  // namespace ambrel
