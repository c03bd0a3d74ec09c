// The command bridge: its two document-start scripts and the wire form of its
// messages and replies. Both scripts run in the top frame of our own page only,
// before any page script:
//   * the page script, in the page's world, defines the frozen global
//     window.__AMBREL_BRIDGE__ (invoke, transformCallback, unregisterCallback,
//     runCallback, unregisterListener). It never holds the run key.
//   * the world script runs in a script world of its own, the only world where
//     the message handler exists. It adds the run's random key to each message
//     and posts it; page code can neither reach the handler nor read the key.
// The two talk through events on the document that carry text only.
#pragma once

#include <string>
#include <string_view>

#include "command/invocation.hpp"
#include "common/result.hpp"

namespace ambrel::framework {

inline constexpr const char* kBridgeHandlerName = "ambrel";
inline constexpr const char* kBridgeWorldName = "ambrel-bridge";
inline constexpr const char* kCallEvent = "ambrel-bridge-call";
inline constexpr const char* kReplyEvent = "ambrel-bridge-reply";

std::string bridge_page_script();
std::string bridge_world_script(std::string_view run_key);

// A fresh random key for one run of the program (32 hex digits).
std::string new_run_key();

// One message of the page: {"key": <run key>, "command": <name>, "args": <JSON>}
// or, for a body of bytes, "bytes": [0..255, …] instead of "args". Nesting
// beyond the outside-JSON depth limit is refused before anything recurses into
// it; a lone surrogate escape (JSON.stringify writes one for a lone surrogate in
// page text) reads as U+FFFD. Text that does not parse fails with the parser's
// reason.
Result<Invocation> parse_bridge_message(std::string_view text, std::string_view run_key);

// JSON text with every lone surrogate escape inside a string ("\ud800" without
// its low half, or a low half alone) replaced by "\ufffd"; the rest unchanged.
std::string read_lone_surrogates_as_replacement(std::string_view text);

// The reply that the page's bridge decodes: {"ok":<bool>,"value":<JSON>}.
std::string encode_reply(const InvokeReply& reply);

}  // namespace ambrel::framework
