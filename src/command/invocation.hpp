// One call of the page as the bridge delivers it, and its answer. These records
// sit below every subsystem: the framework delivers them, the program's command
// handler and the framework's own modules answer them.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command/app_handle.hpp"

namespace ambrel {

// The body is the parsed JSON argument object (keys in ascending byte order, a
// repeated key keeps its last value) or raw bytes.
struct Invocation {
    std::string command;
    std::variant<nlohmann::json, std::vector<std::uint8_t>> body = nlohmann::json::object();
};

struct InvokeReply {
    bool ok = true;                // false: the call is rejected
    nlohmann::ordered_json value;  // the reply, or the rejection (always a JSON string)
};

// The program's command handler: answers a call, or gives no value for a name
// it does not know (the bridge then answers with not_found_text).
using CommandHandler = std::function<std::optional<InvokeReply>(AppHandle&, const Invocation&)>;

// "Command <name> not found"
std::string not_found_text(std::string_view command);

}  // namespace ambrel
