// The command bridge: the page side, injected into the top frame at document
// start before any page script, and the wire form of its messages and replies.
// The script defines the frozen global window.__AMBREL_BRIDGE__ with invoke,
// transformCallback, unregisterCallback, runCallback and unregisterListener.
// Every message carries the run's random key, which only this script knows.
#pragma once

#include <string>
#include <string_view>

#include "command/invocation.hpp"
#include "common/result.hpp"

namespace ambrel::framework {

inline constexpr const char* kBridgeHandlerName = "ambrel";

std::string bridge_script(std::string_view run_key);

// A fresh random key for one run of the program (32 hex digits).
std::string new_run_key();

// One message of the page: {"key": <run key>, "command": <name>, "args": <JSON>}
// or, for a body of bytes, "bytes": [0..255, …] instead of "args".
Result<Invocation> parse_bridge_message(std::string_view text, std::string_view run_key);

// The reply that the page's bridge decodes: {"ok":<bool>,"value":<JSON>}.
std::string encode_reply(const InvokeReply& reply);

}  // namespace ambrel::framework
