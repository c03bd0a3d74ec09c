// Strict record reader.
//
// A record type is described once (its name and fields in declaration order) and
// can then be read from two sources:
//   * a parsed JSON value (a command argument): object members are visited in
//     ascending byte order of their keys, errors carry no position;
//   * JSON text (a file or a server's reply): members are visited in the order of
//     the text, a field given twice is refused, and every error ends with
//     " at line L column C" (the position of the last byte read when the fault
//     was found).
// Either source accepts a record as an object or as an array of its fields in
// declaration order. Keys the record does not have are skipped (their values must
// still be well-formed JSON). The reading errors are
//   "missing field `k`", "duplicate field `k`",
//   "invalid type: <found>, expected <expected>", "invalid length N, expected <expected>".
// A successful read gives a JSON object holding every field of the record in
// declaration order (null for a field without value), ready for the typed record
// to pick its members from.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ambrel::jr {

using ordered_json = nlohmann::ordered_json;

enum class Kind { String, Bool, Struct, Seq, Map, Any };

// Presence of a record field.
enum class Presence {
    Required,      // must be given; null is a wrong type
    Optional,      // missing or null: no value (written as null)
    DefaultEmpty,  // missing: the empty text; null is a wrong type
};

struct Type;

struct Field {
    std::string key;
    const Type* type;
    Presence presence = Presence::Required;
    // A text field: the most bytes its text may hold (after unescaping). A longer
    // one is refused with "invalid length, expected a string of at most N bytes"
    // as soon as the reader has read one byte more, so it is never kept whole.
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

struct Type {
    Kind kind;
    std::string name;             // Struct: the record's name, e.g. "CodexProviderConfig"
    std::vector<Field> fields;    // Struct: fields in declaration order
    const Type* element = nullptr;  // Seq / Map: the element type

    // What an "invalid type" error names as expected: "a string", "struct X", ...
    std::string expectation() const;
};

const Type& string_type();
const Type& bool_type();
const Type& any_type();

// Reads an already parsed value (command arguments).
Result<ordered_json> read_value(const Type& type, const nlohmann::json& value);

// Bounds on reading JSON text, for text from a peer that may be hostile.
struct TextLimits {
    // Most elements of a list that the reader keeps (a sequence, or a list where
    // any value is allowed); one more is refused with "invalid length, expected
    // at most N elements". Lists under keys that a record does not have are
    // checked but neither kept nor counted.
    std::size_t max_list_elements = std::numeric_limits<std::size_t>::max();
    // Reading fails with "time limit reached" once this has passed; the clock is
    // read before the first value and then every few thousand values.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Reads a whole JSON document; only white space may follow the value. The
// values of keys that a record does not have are checked without being kept.
Result<ordered_json> read_text(const Type& type, std::string_view text, const TextLimits& limits = {});

// How a found value is named in "invalid type" errors: null, boolean `true`,
// integer `5`, floating point `1.5`, string "a\"b", sequence, map.
std::string describe_unexpected(const nlohmann::json& value);

}  // namespace ambrel::jr
