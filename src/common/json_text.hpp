// The one entry point for JSON text that comes from outside the program (DevTools
// replies, bridge messages, command-line arguments, server bodies read as free
// values). Nesting deeper than kMaxJsonDepth is refused before any parser or
// serialiser recurses into the value, so a hostile peer cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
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

// What a look over one JSON document found, without building its value.
struct JsonScan {
    // The top-level object's member under the key looked for, when that value is
    // a non-negative integer (of a key given more than once, the last value).
    std::optional<std::uint64_t> member;
    // Values in the document, containers and their elements alike.
    std::size_t values = 0;
};

// Checks that `text` is one JSON document nested at most kMaxJsonDepth deep,
// with the errors of parse_outside_json, and reads one member of it, without
// building the value: the memory it takes does not grow with the number of
// values, only with the longest single string or number.
Result<JsonScan> scan_outside_json(std::string_view text, std::string_view key);

// Parses one JSON document. Errors: "JSON nested deeper than 128 levels" or the
// parser's own reason ("syntax error while parsing value - ..."). Numbers outside
// the double range and other parser exceptions become errors too.
Result<nlohmann::json> parse_outside_json(std::string_view text);

}  // namespace ambrel
