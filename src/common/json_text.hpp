// The one entry point for JSON text that comes from outside the program (DevTools
// replies, bridge messages, command-line arguments, server bodies read as free
// values). Nesting deeper than kMaxJsonDepth is refused before any parser or
// serialiser recurses into the value, so a hostile peer cannot exhaust the stack.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/result.hpp"

namespace ambrel {

// Deepest accepted nesting of arrays and objects (the top-level container is
// depth 1). The strict record reader applies the same limit.
inline constexpr int kMaxJsonDepth = 128;

// True when `text` opens more than `limit` arrays or objects inside one another.
// Linear, no recursion; brackets inside strings do not count. Malformed text is
// judged only by its brackets: the parser reports the rest.
bool json_nesting_exceeds(std::string_view text, int limit = kMaxJsonDepth);

// Parses one JSON document. Errors: "JSON nested deeper than 128 levels" or the
// parser's own reason ("syntax error while parsing value - ..."). Numbers outside
// the double range and other parser exceptions become errors too.
Result<nlohmann::json> parse_outside_json(std::string_view text);

}  // namespace ambrel
