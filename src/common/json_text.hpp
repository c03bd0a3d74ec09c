// The entry points for JSON text that comes from outside the program: DevTools
// messages through the peer-text reader below, bridge messages, command-line
// arguments and server bodies read as free values through parse_outside_json.
// Nesting deeper than kMaxJsonDepth is refused before any parser or serialiser
// recurses into the value, so a hostile peer cannot exhaust the stack.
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

// What a two-character escape `\e` in a JSON string stands for (`"`, `\`, `/`,
// `b`, `f`, `n`, `r`, `t`); nothing for any other character, `u` included.
std::optional<char> json_short_escape(char e);

// What a look over one JSON document found, without building its value.
struct JsonScan {
    // The top-level object's member under the key looked for, when that value is
    // a non-negative integer (of a key given more than once, the last value).
    std::optional<std::uint64_t> member;
    // Values in the document, containers and their elements alike.
    std::size_t values = 0;
};

// Longest number that the reader of peer text below accepts, in bytes. A JSON
// writer writes no double in more than 25 characters; a longer number is taken
// as a fault of the text rather than converted.
inline constexpr std::size_t kMaxJsonNumberBytes = 1024;

// Peer text: JSON from a peer that may be hostile (a DevTools port). Read in one
// pass without recursion and without copying the text: the check costs nothing
// beyond the text itself, however many values or however long a string it
// holds, and its errors name the fault and its place (" at line L column C",
// counted from 1), never the text ("invalid escape at line 1 column 20",
// "number longer than 1024 bytes at line 1 column 13"). It accepts what the
// common JSON parser accepts (RFC 8259 text in UTF-8, surrogate escapes in
// pairs, finite numbers, a leading byte order mark), with two exceptions:
// numbers longer than kMaxJsonNumberBytes, and a NUL byte after the document.
// The common parser takes a NUL byte for the end of the text and ignores what
// follows it (`{"id":1}` NUL `junk` parses there); this reader reads the whole
// text it is given and refuses the NUL and what follows ("trailing characters at
// line 1 column 9"). Nesting deeper than kMaxJsonDepth fails with "JSON nested
// deeper than 128 levels".

// Checks that `text` is one JSON document and reads one member of it, without
// building anything.
Result<JsonScan> scan_outside_json(std::string_view text, std::string_view key);

// Checks `text` and counts its values first; builds its value only when it
// holds at most `max_values` values (else "JSON text holds more than N values").
// A string costs its length once; a key given twice keeps its last value.
Result<nlohmann::json> build_outside_json(std::string_view text, std::size_t max_values);

// Parses one JSON document. Errors: "JSON nested deeper than 128 levels" or the
// parser's own reason ("syntax error while parsing value - ..."). Numbers outside
// the double range and other parser exceptions become errors too.
Result<nlohmann::json> parse_outside_json(std::string_view text);

}  // namespace ambrel
