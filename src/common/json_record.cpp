/*
 * Checks JSON against a described record type and rebuilds it as an ordered value whose struct
 * fields stand in declaration order. Two paths lead there: read_value walks a value that is
 * already parsed, while read_text runs a one-shot TextReader over the bytes and checks types as it
 * parses. Both collect a struct's fields in slots indexed like type.fields and end in
 * finish_struct, which fills in defaults or reports a missing field. The text path's methods share
 * the read position i_ and the offset of the latest error, which is turned into a line and column
 * once, at the very end.
 */
#include "common/json_record.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "common/json_text.hpp"
#include "common/text.hpp"

namespace ambrel::jr {
namespace {

// A container is refused when its own depth has reached this value. The outermost one has depth 0,
// so at most kMaxDepth containers can be open at once, which also bounds the recursion of
// TextReader.
constexpr int kMaxDepth = kMaxJsonDepth;
// Most bytes of a string that an error text quotes.
constexpr std::size_t kMaxQuotedBytes = 256;
// Values read between two looks at the clock when reading has a deadline.
constexpr std::size_t kValuesPerClockRead = 4096;

// Gives the shortest text that reads back as the same double, then adjusts it so that it still
// looks like a floating point number and has a plain exponent.
std::string render_float(double value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string s(buf, res.ptr);
    // A whole number comes out of to_chars without a point: 3.0 gives "3" and becomes "3.0", so it
    // can't be mistaken for an integer in an error text. The "n" in the set leaves "inf" and "nan"
    // as they are.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    // The exponent without sign "+" or leading zeros: "1e+300" -> "1e300", "1e-07" -> "1e-7".
    if (auto e = s.find('e'); e != std::string::npos) {
        std::size_t digits = e + 1;
        if (digits < s.size() && s[digits] == '+') s.erase(digits, 1);
        // A minus sign stays and the zeros after it go. The loop stops while one digit is left, so
        // an exponent of zero would keep its "0".
        if (digits < s.size() && s[digits] == '-') ++digits;
        while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
    }
    return s;
}

// Renders a text the way a debug view of a string would: in double quotes, with
// quote, backslash and control characters escaped.
std::string render_string(std::string_view text) {
    std::string out = "\"";
    // Making the text valid UTF-8 first lets the loop below copy multi-byte characters byte by
    // byte and still produce valid output.
    const std::string valid = utf8_lossy(text);
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        // The `continue` in these cases goes to the next byte of the loop, past the generic
        // escaping and the plain copy below.
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        char hex[16];
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\u{%x}", c);
            out += hex;
        } else if (c == 0xC2 && i + 1 < valid.size() &&
                   static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            // C1 control characters U+0080..U+009F.
            std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned char>(valid[i + 1]));
            out += hex;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += "\"";
    return out;
}

std::string invalid_type(const std::string& found, const Type& expected) {
    return "invalid type: " + found + ", expected " + expected.expectation();
}

std::string invalid_length(std::size_t n, const std::string& expected) {
    return "invalid length " + std::to_string(n) + ", expected " + expected;
}

std::string struct_length_expectation(const Type& t) {
    const std::size_t n = t.fields.size();
    return "struct " + t.name + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Linear search by key. `index` is written on a hit alone, so callers may pass it uninitialised
// but must not use it when the result is null.
const Field* find_field(const Type& t, std::string_view key, std::size_t& index) {
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
        if (t.fields[i].key == key) {
            index = i;
            return &t.fields[i];
        }
    }
    return nullptr;
}

// The members of a JSON object as the plain list that the ordered object keeps
// them in, for appending without the object's linear key search.
ordered_json::object_t::Container& object_members(ordered_json& object) {
    // Appending through this list skips the check for an existing key, so whoever does it has to
    // make sure that the keys are unique.
    return object.get_ref<ordered_json::object_t&>();
}

// ---------------------------------------------------------------------------
// Reading from a parsed value.

Result<ordered_json> from_value(const Type& type, const nlohmann::json& v);

std::string string_too_long(const Field& f) {
    return "invalid length, expected a string of at most " + std::to_string(f.max_bytes) + " bytes";
}

Result<ordered_json> field_from_value(const Field& f, const nlohmann::json& v) {
    // This has to come before the type check: a null would otherwise be refused by a field type
    // such as string, although an optional field accepts it.
    if (f.presence == Presence::Optional && v.is_null()) return ordered_json(nullptr);
    if (v.is_string() && v.get_ref<const std::string&>().size() > f.max_bytes) return fail(string_too_long(f));
    return from_value(*f.type, v);
}

// Turns the slots into the final object and moves their values out, so `got` is spent afterwards.
// It walks the declared fields and not the input, which fixes the output order whatever order the
// members came in. Its error has no position; the text reader adds one.
Result<ordered_json> finish_struct(const Type& type, std::vector<std::optional<ordered_json>>& got) {
    ordered_json out = ordered_json::object();
    for (std::size_t i = 0; i < type.fields.size(); ++i) {
        const Field& f = type.fields[i];
        if (got[i]) {
            out[f.key] = std::move(*got[i]);
            continue;
        }
        switch (f.presence) {
            case Presence::Required: return fail("missing field `" + f.key + "`");
            // An absent optional field is written as null, the same result as an explicit null in
            // the input, so later readers find the key in both cases.
            case Presence::Optional: out[f.key] = nullptr; break;
            case Presence::DefaultEmpty: out[f.key] = ""; break;
        }
    }
    return out;
}

// Accepts a struct in two forms: an object matched by key, with unknown keys ignored, or an array
// matched by position. The array form needs exactly one element for each field, and presence rules
// don't excuse a short one.
Result<ordered_json> struct_from_value(const Type& type, const nlohmann::json& v) {
    std::vector<std::optional<ordered_json>> got(type.fields.size());
    if (v.is_object()) {
        // The parsed object iterates in sorted key order, so with several bad members the one
        // reported is the first by key, not the first in the original text.
        for (const auto& [key, member] : v.items()) {
            std::size_t idx;
            const Field* f = find_field(type, key, idx);
            if (!f) continue;
            auto r = field_from_value(*f, member);
            if (!r) return r;
            got[idx] = std::move(r.value());
        }
        return finish_struct(type, got);
    }
    if (v.is_array()) {
        const std::size_t n = v.size();
        for (std::size_t i = 0; i < type.fields.size(); ++i) {
            // Reached when the elements run out before the fields. Two elements for a struct T of
            // three fields give "invalid length 2, expected struct T with 3 elements".
            if (i == n) return fail(invalid_length(i, struct_length_expectation(type)));
            auto r = field_from_value(type.fields[i], v[i]);
            if (!r) return r;
            got[i] = std::move(r.value());
        }
        // Checked after the fields have been read, so a bad value in one of the declared positions
        // is reported in preference to the surplus.
        if (n > type.fields.size()) return fail(invalid_length(n, "fewer elements in array"));
        return finish_struct(type, got);
    }
    return fail(invalid_type(describe_unexpected(v), type));
}

// Recursive step of the parsed-value path. Scalars must match exactly, with no conversion between
// types, and the first failing element or member ends the walk with its error unchanged.
Result<ordered_json> from_value(const Type& type, const nlohmann::json& v) {
    switch (type.kind) {
        case Kind::String:
            if (!v.is_string()) return fail(invalid_type(describe_unexpected(v), type));
            return ordered_json(v.get<std::string>());
        case Kind::Bool:
            if (!v.is_boolean()) return fail(invalid_type(describe_unexpected(v), type));
            return ordered_json(v.get<bool>());
        case Kind::Any: return ordered_json(v);
        case Kind::Struct: return struct_from_value(type, v);
        case Kind::Seq: {
            if (!v.is_array()) return fail(invalid_type(describe_unexpected(v), type));
            ordered_json out = ordered_json::array();
            for (const auto& e : v) {
                auto r = from_value(*type.element, e);
                if (!r) return r;
                out.push_back(std::move(r.value()));
            }
            return out;
        }
        case Kind::Map: {
            if (!v.is_object()) return fail(invalid_type(describe_unexpected(v), type));
            ordered_json out = ordered_json::object();
            auto& members = object_members(out);
            for (const auto& [key, member] : v.items()) {  // keys are unique here
                auto r = from_value(*type.element, member);
                if (!r) return r;
                members.emplace_back(key, std::move(r.value()));
            }
            return out;
        }
    }
    return fail("unsupported record type");
}

// ---------------------------------------------------------------------------
// Reading from JSON text. A recursive-descent reader that checks the value
// against the record type as it goes, so the first fault in text order is the
// one reported, with the position of the last byte read when it was found.

struct Fault {
    std::string message;
    std::size_t offset;  // position() semantics: bytes consumed so far
};

// Reads one document from front to back. It holds a view of the text and a reference to the
// limits, so both must outlive it. Methods for a value start with i_ at or before its first byte
// and leave it just past the last one; after an error the position is no longer meant for further
// reading.
class TextReader {
public:
    TextReader(std::string_view s, const TextLimits& limits) : s_(s), limits_(limits) {}

    Result<ordered_json> document(const Type& type) {
        auto v = typed(type, 0);
        // The error is given its position here, in the one public method, so the nested methods
        // can pass errors up without touching them.
        if (!v) return finish(std::move(v).take_error());
        skip_ws();
        // Whitespace after the value is fine, anything else is not. This also catches what
        // `literal` and `number` leave behind, such as the x in "nullx".
        if (i_ < s_.size()) return finish(peek_error("trailing characters"));
        return v;
    }

private:
    // Errors carry the offset where they were found; finish() renders the position.
    Result<ordered_json> finish(Error e) {
        const std::size_t at = pending_offset_ ? *pending_offset_ : i_;
        std::size_t line = 1, line_start = 0;
        for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        return fail(e.message + " at line " + std::to_string(line) + " column " +
                    std::to_string(at - line_start));
    }

    // An error located at the byte after the one last read (the "peeked" byte).
    Error peek_error(std::string message) {
        // Adding one makes the column name the offending byte, though it has not been consumed. At
        // the end of the text there is no such byte, and the offset is held at the text's size.
        pending_offset_ = std::min(s_.size(), i_ + 1);
        return Error{std::move(message)};
    }
    // An error located at the last byte read.
    Error here_error(std::string message) {
        pending_offset_ = i_;
        return Error{std::move(message)};
    }

    void skip_ws() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
            ++i_;
        }
    }
    std::optional<char> peek() {
        skip_ws();
        if (i_ >= s_.size()) return std::nullopt;
        return s_[i_];
    }

    // Counts one value; once the deadline has passed, the error that ends reading.
    std::optional<Error> past_deadline() {
        // The counter is tested before it is raised, so the clock is read at the very first value
        // and then at every 4096th. An expired deadline therefore stops even a tiny document.
        // Without a deadline nothing is counted.
        if (!limits_.deadline || values_++ % kValuesPerClockRead != 0) return std::nullopt;
        if (std::chrono::steady_clock::now() < *limits_.deadline) return std::nullopt;
        return peek_error("time limit reached");
    }

    // ---- plain JSON values -------------------------------------------------
    Result<ordered_json> literal(std::string_view word, ordered_json value) {
        for (char expected : word) {
            if (i_ >= s_.size()) return here_error("EOF while parsing a value");
            if (s_[i_] != expected) {
                // The wrong byte is consumed first so that the reported column points at it:
                // "nulx" fails at column 4.
                ++i_;
                return here_error("expected ident");
            }
            ++i_;
        }
        return value;
    }

    // Checks the JSON number grammar by hand before converting, because strtod accepts more than
    // JSON does, such as hexadecimal or a leading plus sign. The caller has made sure that i_ is
    // at a minus sign or a digit.
    Result<ordered_json> number() {
        const std::size_t start = i_;
        if (s_[i_] == '-') ++i_;
        if (i_ >= s_.size()) return here_error("EOF while parsing a value");
        if (s_[i_] == '0') {
            ++i_;
            // A leading zero must stand alone: "01" is refused with the position of the 1, while
            // "0" and "0.5" go on.
            if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return peek_error("invalid number");
        } else if (s_[i_] >= '1' && s_[i_] <= '9') {
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        } else {
            return peek_error("invalid number");
        }
        bool is_float = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            if (i_ >= s_.size()) return here_error("EOF while parsing a value");
            if (!(s_[i_] >= '0' && s_[i_] <= '9')) return peek_error("invalid number");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size()) return here_error("EOF while parsing a value");
            if (!(s_[i_] >= '0' && s_[i_] <= '9')) return peek_error("invalid number");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        // strtod needs a terminating zero, which the view into the text doesn't have, hence the
        // copy.
        const std::string text(s_.substr(start, i_ - start));
        if (!is_float) {
            // Negative integers become signed 64-bit values and the others unsigned ones, so
            // 18446744073709551615 is kept exactly. An integer outside its range isn't an error:
            // from_chars reports it and control falls through to the double below, with a loss of
            // precision.
            if (text[0] == '-') {
                std::int64_t v;
                auto r = std::from_chars(text.data(), text.data() + text.size(), v);
                if (r.ec == std::errc()) return ordered_json(v);
            } else {
                std::uint64_t v;
                auto r = std::from_chars(text.data(), text.data() + text.size(), v);
                if (r.ec == std::errc()) return ordered_json(v);
            }
        }
        double d = std::strtod(text.c_str(), nullptr);
        // Overflow such as 1e400 is refused. A number too small for a double isn't caught here and
        // comes out as zero or nearly zero.
        if (d == HUGE_VAL || d == -HUGE_VAL) return here_error("number out of range");
        return ordered_json(d);
    }

    // A string (i_ at its opening quote). A text that grows beyond `field`'s
    // bound is refused as soon as it does.
    Result<std::string> string_body(const Field* field = nullptr) {
        // Without a field the bound is the largest size_t, which the text can't exceed, so `field`
        // is not dereferenced below when it is null.
        const std::size_t max_bytes = field ? field->max_bytes : std::numeric_limits<std::size_t>::max();
        ++i_;
        std::string out;
        for (;;) {
            if (out.size() > max_bytes) return here_error(string_too_long(*field));
            if (i_ >= s_.size()) return here_error("EOF while parsing a string");
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                // Raw bytes are copied unchecked above and validated once here, when the whole
                // string is known, since a multi-byte character arrives over several rounds.
                if (!is_valid_utf8(out)) return here_error("invalid unicode code point");
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                ++i_;
                return here_error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                out += c;
                ++i_;
                continue;
            }
            ++i_;
            if (i_ >= s_.size()) return here_error("EOF while parsing a string");
            const char e = s_[i_++];
            switch (e) {
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return std::move(cp).take_error();
                    std::uint32_t code = *cp;
                    // A low surrogate is valid only as the second half of a pair, which the branch
                    // below reads itself, so meeting one here means that the first half is
                    // missing.
                    if (code >= 0xDC00 && code <= 0xDFFF) {
                        return here_error("lone leading surrogate in hex escape");
                    }
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                            return here_error("unexpected end of hex escape");
                        }
                        i_ += 2;
                        auto lo = hex4();
                        if (!lo) return std::move(lo).take_error();
                        if (*lo < 0xDC00 || *lo > 0xDFFF) {
                            return here_error("lone leading surrogate in hex escape");
                        }
                        code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
                    }
                    append_utf8(out, code);
                    break;
                }
                default: {
                    const auto decoded = json_short_escape(e);
                    if (!decoded) return here_error("invalid escape");
                    out += *decoded;
                    break;
                }
            }
        }
    }

    Result<std::uint32_t> hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) return here_error("EOF while parsing a string");
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return here_error("invalid escape");
        }
        return v;
    }

    // Any well-formed JSON value.
    Result<ordered_json> any(int depth) {
        // The first byte decides the kind of value. Nested values of a list or map go back through
        // `typed` with any_type, so they count towards the deadline and the list limit as typed
        // ones do.
        auto c = peek();
        if (!c) return here_error("EOF while parsing a value");
        switch (*c) {
            case 'n': return literal("null", nullptr);
            case 't': return literal("true", true);
            case 'f': return literal("false", false);
            case '"': {
                auto s = string_body();
                if (!s) return std::move(s).take_error();
                return ordered_json(std::move(s.value()));
            }
            case '[': return list(any_type(), depth);
            case '{': return map(any_type(), depth);
            default:
                if (*c == '-' || (*c >= '0' && *c <= '9')) return number();
                return peek_error("expected value");
        }
    }

    // Any well-formed JSON value, checked and dropped: nothing of it is kept.
    Result<void> skip(int depth) {
        if (auto late = past_deadline()) return std::move(*late);
        auto c = peek();
        if (!c) return here_error("EOF while parsing a value");
        if (*c != '[' && *c != '{') {
            // A scalar is read in full and then discarded, so a malformed number or string is an
            // error even under a key that no field asks for.
            auto scalar = any(depth);
            if (!scalar) return std::move(scalar).take_error();
            return {};
        }
        if (depth >= kMaxDepth) return peek_error("recursion limit exceeded");
        const bool is_list = *c == '[';
        ++i_;
        bool first = true;
        for (;;) {
            if (is_list) {
                auto more = seq_has_next(first);
                if (!more) return std::move(more).take_error();
                if (!*more) break;
            } else {
                auto key = map_next_key(first);
                if (!key) return std::move(key).take_error();
                if (!*key) break;
                if (auto colon = object_colon(); !colon) return std::move(colon).take_error();
            }
            // Recursing into itself keeps nested containers from being built. The list element
            // limit isn't applied to what is skipped, while depth and deadline are.
            if (auto skipped = skip(depth + 1); !skipped) return skipped;
        }
        ++i_;  // ']' or '}'
        return {};
    }

    // A JSON array whose elements are read as `element` (i_ at '[').
    Result<ordered_json> list(const Type& element, int depth) {
        if (depth >= kMaxDepth) return peek_error("recursion limit exceeded");
        ++i_;
        ordered_json arr = ordered_json::array();
        bool first = true;
        for (;;) {
            auto more = seq_has_next(first);
            if (!more) return std::move(more).take_error();
            if (!*more) break;
            // Checked once another element is known to follow, so a list of exactly the maximum
            // passes. With a maximum of 2, "[1,2,3]" fails at column 6, at the 3, before that
            // element is read.
            if (arr.size() == limits_.max_list_elements) {
                return peek_error("invalid length, expected at most " + std::to_string(limits_.max_list_elements) +
                                  " elements");
            }
            auto v = typed(element, depth + 1);
            if (!v) return v;
            arr.push_back(std::move(v.value()));
        }
        ++i_;  // ']'
        return arr;
    }

    // A JSON object whose values are read as `element` (i_ at '{'); a repeated key
    // keeps its last value.
    Result<ordered_json> map(const Type& element, int depth) {
        if (depth >= kMaxDepth) return peek_error("recursion limit exceeded");
        ++i_;
        ordered_json obj = ordered_json::object();
        // The object's own key lookup is a linear search; the index keeps reading
        // linear in the member count.
        auto& members = object_members(obj);
        // Maps each key to its position in `members`. Positions stay right when the vector grows
        // and moves its elements, which pointers would not.
        std::unordered_map<std::string, std::size_t> index;
        bool first = true;
        for (;;) {
            auto key = map_next_key(first);
            if (!key) return std::move(key).take_error();
            if (!*key) break;
            if (auto colon = object_colon(); !colon) return std::move(colon).take_error();
            auto v = typed(element, depth + 1);
            if (!v) return v;
            const auto [at, inserted] = index.try_emplace(std::move(**key), members.size());
            if (inserted) {
                members.emplace_back(at->first, std::move(v.value()));
            } else {
                // A repeated key replaces the value but keeps its first place: {"a":1,"b":2,"a":3}
                // gives a = 3 and then b = 2.
                members[at->second].second = std::move(v.value());
            }
        }
        ++i_;  // '}'
        return obj;
    }

    // After '[' (or an element): whether another element follows. Leaves i_ at the
    // element's first byte, or at ']' when the list ends.
    Result<bool> seq_has_next(bool& first) {
        // The closing bracket is left for the caller to consume, because struct_array needs to
        // treat it differently depending on how many fields were read.
        auto c = peek();
        if (!c) return peek_error("EOF while parsing a list");
        if (*c == ']') {
            return false;
        }
        // A comma is required before each element but the first, and `first` is cleared here, so a
        // caller starts with true and leaves the flag alone.
        if (!first) {
            if (*c != ',') return peek_error("expected `,` or `]`");
            ++i_;
            c = peek();
            if (!c) return peek_error("EOF while parsing a value");
            if (*c == ']') return peek_error("trailing comma");
        }
        first = false;
        return true;
    }

    // After '{' (or a member): the next key, or none at '}'.
    Result<std::optional<std::string>> map_next_key(bool& first) {
        // There are three outcomes: an error, an empty optional at the closing brace, or a key.
        // The key is consumed but its colon is not, so object_colon has to be called before the
        // value is read.
        auto c = peek();
        if (!c) return peek_error("EOF while parsing an object");
        if (*c == '}') return std::optional<std::string>{};
        if (!first) {
            if (*c != ',') return peek_error("expected `,` or `}`");
            ++i_;
            c = peek();
            if (!c) return peek_error("EOF while parsing a value");
            if (*c == '}') return peek_error("trailing comma");
        }
        first = false;
        if (*c != '"') return peek_error("key must be a string");
        auto s = string_body();
        if (!s) return std::move(s).take_error();
        return std::optional<std::string>(std::move(s.value()));
    }

    Result<bool> object_colon() {
        auto c = peek();
        if (!c) return peek_error("EOF while parsing an object");
        if (*c != ':') return peek_error("expected `:`");
        ++i_;
        return true;
    }

    // A value of the wrong type where `type` was expected: scalars are read so that
    // they can be named, containers are named without being read.
    Error wrong_type(const Type& type, int depth) {
        auto c = peek();
        if (!c) return here_error("EOF while parsing a value");
        // The bracket hasn't been consumed, so the column is that of the byte before it.
        if (*c == '[') return here_error(invalid_type("sequence", type));
        if (*c == '{') return here_error(invalid_type("map", type));
        // A malformed scalar gives its syntax error here instead of a type error. A valid one is
        // named with its value: 12 for a string field reads "invalid type: integer `12`, expected
        // a string", placed after the 12.
        auto v = any(depth);
        if (!v) return std::move(v).take_error();
        return here_error(invalid_type(describe_read(*v), type));
    }

    // How a scalar read from the text is named in an error. A long string is
    // named by its beginning and its length, so that the error costs no more
    // than a few hundred bytes whatever the text holds.
    static std::string describe_read(const ordered_json& v) {
        if (!v.is_string()) return describe_unexpected(nlohmann::json(v));
        const auto& text = v.get_ref<const std::string&>();
        if (text.size() <= kMaxQuotedBytes) return describe_unexpected(nlohmann::json(text));
        // The cut moves back while the first byte left out is a continuation byte. If a two-byte
        // character fills bytes 255 and 256, the cut goes to 255 and the character is dropped
        // whole, so no broken half reaches render_string. The text is longer than the limit here,
        // so text[cut] exists.
        std::size_t cut = kMaxQuotedBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a character boundary
        return "string " + render_string(std::string_view(text).substr(0, cut)) + "… (" + std::to_string(text.size()) +
               " bytes)";
    }

    // Central dispatch of the text path: compares the next byte with what the type allows, then
    // lets the matching reader do the full check. Depth is passed on unchanged, as a container
    // tests its own depth and hands depth + 1 to its contents.
    Result<ordered_json> typed(const Type& type, int depth) {
        if (auto late = past_deadline()) return std::move(*late);
        auto c = peek();
        if (!c) return here_error("EOF while parsing a value");
        switch (type.kind) {
            case Kind::Any: return any(depth);
            case Kind::String:
                if (*c != '"') return wrong_type(type, depth);
                return any(depth);
            case Kind::Bool:
                if (*c != 't' && *c != 'f') return wrong_type(type, depth);
                return any(depth);
            case Kind::Seq:
                if (*c != '[') return wrong_type(type, depth);
                return list(*type.element, depth);
            case Kind::Map:
                if (*c != '{') return wrong_type(type, depth);
                return map(*type.element, depth);
            case Kind::Struct:
                if (*c == '{') return struct_object(type, depth);
                if (*c == '[') return struct_array(type, depth);
                return wrong_type(type, depth);
        }
        return here_error("unsupported record type");
    }

    Result<ordered_json> field_value(const Field& f, int depth) {
        if (f.presence == Presence::Optional) {
            auto c = peek();
            // One byte is enough to choose, since no other JSON value starts with n. A misspelt
            // null is then reported by `literal`.
            if (c && *c == 'n') return literal("null", nullptr);
        }
        if (f.type->kind == Kind::String && f.max_bytes != std::numeric_limits<std::size_t>::max()) {
            // A bounded string can't go through `typed`, which has no way to pass the field's
            // limit to string_body. This branch therefore repeats the deadline, end-of-text and
            // type checks done there.
            if (auto late = past_deadline()) return std::move(*late);
            auto c = peek();
            if (!c) return here_error("EOF while parsing a value");
            if (*c != '"') return wrong_type(*f.type, depth);
            auto s = string_body(&f);
            if (!s) return std::move(s).take_error();
            return ordered_json(std::move(s.value()));
        }
        return typed(*f.type, depth);
    }

    Result<ordered_json> struct_object(const Type& type, int depth) {
        if (depth >= kMaxDepth) return peek_error("recursion limit exceeded");
        ++i_;  // '{'
        std::vector<std::optional<ordered_json>> got(type.fields.size());
        bool first = true;
        for (;;) {
            auto key = map_next_key(first);
            if (!key) return std::move(key).take_error();
            if (!*key) break;
            std::size_t idx;
            const Field* f = find_field(type, **key, idx);
            // Unlike a map, a struct refuses a repeated field, and does so before reading its
            // second value. A slot that holds null counts as filled, so a repeat after an explicit
            // null is found too. Unknown keys may repeat, as they have no slot.
            if (f && got[idx]) return here_error("duplicate field `" + f->key + "`");
            if (auto colon = object_colon(); !colon) return std::move(colon).take_error();
            if (!f) {
                if (auto skipped = skip(depth + 1); !skipped) return std::move(skipped).take_error();
                continue;
            }
            auto v = field_value(*f, depth + 1);
            if (!v) return v;
            got[idx] = std::move(v.value());
        }
        ++i_;  // '}'
        auto done = finish_struct(type, got);
        // finish_struct knows nothing of the text, so its error gets the position just after the
        // closing brace, where the absence of a field became certain.
        if (!done) return here_error(done.error());
        return done;
    }

    Result<ordered_json> struct_array(const Type& type, int depth) {
        if (depth >= kMaxDepth) return peek_error("recursion limit exceeded");
        ++i_;  // '['
        std::vector<std::optional<ordered_json>> got(type.fields.size());
        bool first = true;
        for (std::size_t k = 0; k < type.fields.size(); ++k) {
            auto more = seq_has_next(first);
            if (!more) return std::move(more).take_error();
            if (!*more) {
                // The bracket is consumed first so that the column points at it: "[]" for a struct
                // with fields fails at column 2.
                ++i_;  // ']'
                return here_error(invalid_length(k, struct_length_expectation(type)));
            }
            auto v = field_value(type.fields[k], depth + 1);
            if (!v) return v;
            got[k] = std::move(v.value());
        }
        auto c = peek();
        if (!c) return peek_error("EOF while parsing a list");
        // All fields are filled at this point, so anything but the closing bracket is an error.
        // Stepping over a comma tells a trailing comma from a surplus element and puts the
        // position on the byte after it.
        if (*c != ']') {
            if (*c == ',') {
                ++i_;
                auto n = peek();
                if (n && *n == ']') return peek_error("trailing comma");
            }
            return peek_error("trailing characters");
        }
        ++i_;
        auto done = finish_struct(type, got);
        if (!done) return here_error(done.error());
        return done;
    }

    std::string_view s_;
    const TextLimits& limits_;
    std::size_t values_ = 0;  // values begun, for the deadline
    // Index of the next unread byte, which equals the number of bytes consumed.
    std::size_t i_ = 0;
    // Set by here_error and peek_error, overwritten by each later one. Reading ends at the first
    // error, so the value belongs to the error being returned.
    std::optional<std::size_t> pending_offset_;
};

}  // namespace

// Supplies the words after "expected" in type errors. Containers are named without their element
// type, and a struct by its name.
std::string Type::expectation() const {
    switch (kind) {
        case Kind::String: return "a string";
        case Kind::Bool: return "a boolean";
        case Kind::Struct: return "struct " + name;
        case Kind::Seq: return "a sequence";
        case Kind::Map: return "a map";
        case Kind::Any: return "any valid JSON value";
    }
    return "a value";
}

// These three types are built on first use and shared from then on, so every call returns the same
// object and other types can refer to it. C++ makes the first use safe when several threads reach
// it together.
const Type& string_type() {
    static const Type t{Kind::String, "", {}, nullptr};
    return t;
}
const Type& bool_type() {
    static const Type t{Kind::Bool, "", {}, nullptr};
    return t;
}
const Type& any_type() {
    static const Type t{Kind::Any, "", {}, nullptr};
    return t;
}

std::string describe_unexpected(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        // The library stores signed and unsigned integers as different kinds. Each is fetched in
        // its own type, as a large unsigned value would not fit the signed one.
        case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + render_float(v.get<double>()) + "`";
        case nlohmann::json::value_t::string: return "string " + render_string(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

// Takes no limits: the deadline and the list maximum belong to reading text, while the byte bound
// of a string field is enforced on this path as well.
Result<ordered_json> read_value(const Type& type, const nlohmann::json& value) {
    return from_value(type, value);
}

Result<ordered_json> read_text(const Type& type, std::string_view text, const TextLimits& limits) {
    // A new reader for each call keeps position, value count and error offset from carrying over.
    // The result owns its strings, so the text may go away once this returns.
    TextReader reader(text, limits);
    return reader.document(type);
}

}  // namespace ambrel::jr
