// The command dispatcher: the page's eleven commands, their argument reading and
// their replies.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/app_handle.hpp"

namespace ambrel {

// One command call as the bridge delivers it. The body is the parsed JSON
// argument object (keys in ascending byte order, a repeated key keeps its last
// value) or raw bytes.
struct Invocation {
    std::string command;
    std::variant<nlohmann::json, std::vector<std::uint8_t>> body = nlohmann::json::object();
};

struct InvokeReply {
    bool ok = true;             // false: the call is rejected
    nlohmann::ordered_json value;  // the reply, or the rejection (always a JSON string)
};

// Runs one command to its end. Returns no reply when the name is none of the
// eleven commands; the bridge then answers with not_found_text().
std::optional<InvokeReply> handle_invoke(AppHandle& app, const Invocation& call);

// "Command <name> not found"
std::string not_found_text(std::string_view command);

}  // namespace ambrel
