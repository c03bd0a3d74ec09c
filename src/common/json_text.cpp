#include "common/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace ambrel {

bool json_nesting_exceeds(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped byte never ends the string
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return false;
}

namespace {

std::string too_deep() { return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

// The parser's text without its "[json.exception.parse_error.101] " tag.
std::string reader_error(const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (what.rfind("[json.exception.", 0) == 0) {
        if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    }
    return what;
}

// ---------------------------------------------------------------------------
// The reader of text from a peer. It checks the text against the JSON grammar
// in one pass without recursion and hands each value to a sink. Nothing of the
// text is copied while checking: a string's bytes are looked at in place, a
// number is converted from a bounded copy. Its error texts name the fault and
// where it is, never the text itself, so a failed read costs no more than a
// successful one. (nlohmann's parser quotes the whole offending token in its
// error text, copies of it included, before any callback could step in.)

// Where `at` lies in `text`: " at line L column C", both counted from 1.
std::string position(std::string_view text, std::size_t at) {
    at = std::min(at, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < at; ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
}

struct Number {
    enum Kind { Unsigned, Signed, Float } kind = Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};

// The sink takes the events of one document, in text order:
//   begin(bool object), end(), key(std::string_view raw), string(std::string_view raw),
//   number(const Number&), literal(char first)
// where `raw` is a string's text between its quotes, escapes and all, already checked.
template <class Sink>
class PeerReader {
public:
    PeerReader(std::string_view text, Sink& sink) : s_(text), sink_(sink) {}

    // nullopt: the whole text is one JSON document that the sink took.
    std::optional<std::string> read() {
        // A byte order mark before the value is passed over.
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
        enum class Next { Value, FirstKey, Key, AfterValue } next = Next::Value;
        while (true) {
            switch (next) {
                case Next::Value: {
                    skip_ws();
                    if (i_ >= s_.size()) return fault("EOF while parsing a value", i_);
                    const char c = s_[i_];
                    if (c == '{' || c == '[') {
                        if (open_.size() == static_cast<std::size_t>(kMaxJsonDepth)) return too_deep();
                        open_.push_back(c == '{');
                        ++i_;
                        sink_.begin(c == '{');
                        next = c == '{' ? Next::FirstKey : Next::Value;
                        if (c == '[') {
                            skip_ws();
                            if (i_ < s_.size() && s_[i_] == ']') {
                                ++i_;
                                close();
                                next = Next::AfterValue;
                            }
                        }
                        continue;
                    }
                    if (c == '"') {
                        auto raw = string_token();
                        if (!raw) return std::move(raw).take_error().message;
                        sink_.string(*raw);
                    } else if (c == '-' || (c >= '0' && c <= '9')) {
                        auto n = number_token();
                        if (!n) return std::move(n).take_error().message;
                        sink_.number(*n);
                    } else if (c == 't' || c == 'f' || c == 'n') {
                        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
                        if (s_.substr(i_, word.size()) != word) return fault("expected ident", i_);
                        i_ += word.size();
                        sink_.literal(c);
                    } else {
                        return fault("expected value", i_);
                    }
                    next = Next::AfterValue;
                    continue;
                }
                case Next::FirstKey:
                case Next::Key: {
                    skip_ws();
                    if (i_ >= s_.size()) return fault("EOF while parsing an object", i_);
                    if (next == Next::FirstKey && s_[i_] == '}') {
                        ++i_;
                        close();
                        next = Next::AfterValue;
                        continue;
                    }
                    if (s_[i_] != '"') return fault("key must be a string", i_);
                    auto raw = string_token();
                    if (!raw) return std::move(raw).take_error().message;
                    sink_.key(*raw);
                    skip_ws();
                    if (i_ >= s_.size()) return fault("EOF while parsing an object", i_);
                    if (s_[i_] != ':') return fault("expected `:`", i_);
                    ++i_;
                    next = Next::Value;
                    continue;
                }
                case Next::AfterValue: {
                    skip_ws();
                    if (open_.empty()) {
                        if (i_ < s_.size()) return fault("trailing characters", i_);
                        return std::nullopt;
                    }
                    const bool object = open_.back();
                    if (i_ >= s_.size()) return fault(object ? "EOF while parsing an object" : "EOF while parsing a list", i_);
                    const char c = s_[i_];
                    if (c == ',') {
                        ++i_;
                        next = object ? Next::Key : Next::Value;
                    } else if (c == (object ? '}' : ']')) {
                        ++i_;
                        close();
                    } else {
                        return fault(object ? "expected `,` or `}`" : "expected `,` or `]`", i_);
                    }
                    continue;
                }
            }
        }
    }

private:
    std::string fault(const char* what, std::size_t at) const { return what + position(s_, at); }
    std::string too_deep() const {
        return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    }
    void close() {
        open_.pop_back();
        sink_.end();
    }

    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // The code unit of a "\uXXXX" escape whose "\u" is at `at`, or -1.
    long escape_unit(std::size_t at) const {
        if (at + 6 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u') return -1;
        long unit = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            const int d = hex_digit(s_[k]);
            if (d < 0) return -1;
            unit = unit * 16 + d;
        }
        return unit;
    }

    // A string (i_ at its opening quote), checked: its text between the quotes.
    Result<std::string_view> string_token() {
        const std::size_t begin = ++i_;
        std::size_t run = i_;  // where the current run of plain bytes began
        bool wide = false;      // the run holds bytes beyond ASCII
        const auto end_run = [&]() -> bool {
            return !wide || is_valid_utf8(s_.substr(run, i_ - run));
        };
        while (true) {
            if (i_ >= s_.size()) return fail(fault("EOF while parsing a string", i_));
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                if (!end_run()) return fail(fault("invalid unicode code point", run));
                const std::string_view raw = s_.substr(begin, i_ - begin);
                ++i_;
                return raw;
            }
            if (c < 0x20) return fail(fault("control character (\\u0000-\\u001F) found while parsing a string", i_));
            if (c != '\\') {
                wide = wide || c >= 0x80;
                ++i_;
                continue;
            }
            if (!end_run()) return fail(fault("invalid unicode code point", run));
            if (i_ + 1 >= s_.size()) return fail(fault("EOF while parsing a string", i_ + 1));
            switch (s_[i_ + 1]) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                    i_ += 2;
                    break;
                case 'u': {
                    const long unit = escape_unit(i_);
                    if (unit < 0) return fail(fault("invalid escape", i_));
                    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(fault("lone leading surrogate in hex escape", i_));
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        const long low = escape_unit(i_ + 6);
                        if (low < 0xDC00 || low > 0xDFFF) return fail(fault("lone leading surrogate in hex escape", i_));
                        i_ += 6;
                    }
                    i_ += 6;
                    break;
                }
                default: return fail(fault("invalid escape", i_));
            }
            run = i_;
            wide = false;
        }
    }

    // A number (i_ at its first byte), checked and converted like the common
    // JSON parser does: an integer as a 64-bit one where it fits, otherwise a
    // double, which must be finite.
    Result<Number> number_token() {
        const std::size_t begin = i_;
        const auto digits = [&] {
            const std::size_t from = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            return i_ - from;
        };
        if (s_[i_] == '-') ++i_;
        if (i_ < s_.size() && s_[i_] == '0') {
            ++i_;
        } else if (digits() == 0) {
            return fail(fault("invalid number", i_));
        }
        bool integer = true;
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            integer = false;
            if (digits() == 0) return fail(fault("invalid number", i_));
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            integer = false;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (digits() == 0) return fail(fault("invalid number", i_));
        }
        if (i_ - begin > kMaxJsonNumberBytes) {
            return fail(fault(("number longer than " + std::to_string(kMaxJsonNumberBytes) + " bytes").c_str(), begin));
        }
        char copy[kMaxJsonNumberBytes + 1];
        const std::size_t length = i_ - begin;
        s_.copy(copy, length, begin);
        copy[length] = '\0';
        Number n;
        if (integer) {
            if (copy[0] == '-') {
                if (std::from_chars(copy, copy + length, n.i).ec == std::errc()) {
                    n.kind = Number::Signed;
                    return n;
                }
            } else if (std::from_chars(copy, copy + length, n.u).ec == std::errc()) {
                n.kind = Number::Unsigned;
                return n;
            }
        }
        n.kind = Number::Float;
        auto d = to_double(std::string_view(copy, length));
        if (!d) return fail(fault("number out of range", begin));
        n.d = *d;
        return n;
    }

    // A checked number text as a double, rounded as strtod rounds it but whatever
    // the locale: a value too small for a double is a zero of its sign, one too
    // large is nullopt.
    static std::optional<double> to_double(std::string_view text) {
        double d = 0;
        if (std::from_chars(text.data(), text.data() + text.size(), d).ec == std::errc()) return d;
        // Out of range: the power of ten of the first significant digit decides.
        const bool negative = text[0] == '-';
        std::size_t k = negative ? 1 : 0;
        long magnitude = 0;
        if (text[k] != '0') {
            while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k, ++magnitude;
        } else {
            ++k;
            if (k < text.size() && text[k] == '.') {
                for (++k; k < text.size() && text[k] == '0'; ++k) --magnitude;
            }
        }
        long exponent = 0;
        if (const auto e = text.find_first_of("eE"); e != std::string_view::npos) {
            k = e + 1;
            const bool down = text[k] == '-';
            if (text[k] == '+' || text[k] == '-') ++k;
            for (; k < text.size(); ++k) exponent = std::min(exponent * 10 + (text[k] - '0'), 1000000000L);
            if (down) exponent = -exponent;
        }
        if (magnitude + exponent > 0) return std::nullopt;
        return negative ? -0.0 : 0.0;
    }

    std::string_view s_;
    Sink& sink_;
    std::size_t i_ = 0;
    std::vector<bool> open_;  // the open containers, innermost last; true: an object
};

}  // namespace

std::optional<char> json_short_escape(char e) {
    switch (e) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return std::nullopt;
    }
}

namespace {

// Decodes a string's checked raw text (escapes and all) into `out`.
void decode_string(std::string_view raw, std::string& out) {
    out.reserve(out.size() + raw.size());  // escapes only ever shrink
    const auto unit = [&](std::size_t at) {
        unsigned value = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            const char c = raw[k];
            value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return value;
    };
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t plain = raw.find('\\', i);
        if (plain == std::string_view::npos) {
            out.append(raw.substr(i));
            return;
        }
        out.append(raw.substr(i, plain - i));
        i = plain;
        const char e = raw[i + 1];
        switch (e) {
            case 'u': {
                char32_t cp = unit(i);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 6) - 0xDC00);
                    i += 6;
                }
                append_utf8(out, cp);
                i += 6;
                continue;
            }
            default: out += json_short_escape(e).value_or(e); break;
        }
        i += 2;
    }
}

// Counts values and keeps the top-level object's member under one key; stores
// nothing else.
struct ScanSink {
    void begin(bool object) {
        value(std::nullopt);
        if (depth == 0) top_is_object = object;
        ++depth;
    }
    void end() { --depth; }
    void key(std::string_view raw) {
        at_key = false;
        // A key is decoded only at the top level, and only when it can still
        // equal the key looked for (an escape takes at most six bytes per byte).
        if (depth != 1 || !top_is_object || raw.size() > 6 * wanted.size()) return;
        std::string decoded;
        decode_string(raw, decoded);
        at_key = decoded == wanted;
    }
    void string(std::string_view) { value(std::nullopt); }
    void number(const Number& n) { value(n.kind == Number::Unsigned ? std::optional<std::uint64_t>(n.u) : std::nullopt); }
    void literal(char) { value(std::nullopt); }
    void value(std::optional<std::uint64_t> n) {
        ++scan.values;
        if (at_key) scan.member = n;
        at_key = false;
    }

    std::string_view wanted;
    JsonScan scan;
    int depth = 0;
    bool top_is_object = false;
    bool at_key = false;
};

// Builds the value, as the common JSON parser would: a key given twice keeps
// its last value.
struct BuildSink {
    void begin(bool object) { stack.push_back(place(object ? nlohmann::json::object() : nlohmann::json::array())); }
    void end() { stack.pop_back(); }
    void key(std::string_view raw) {
        pending_key.clear();
        decode_string(raw, pending_key);
    }
    void string(std::string_view raw) {
        std::string text;
        decode_string(raw, text);
        place(nlohmann::json(std::move(text)));
    }
    void number(const Number& n) {
        switch (n.kind) {
            case Number::Unsigned: place(nlohmann::json(n.u)); break;
            case Number::Signed: place(nlohmann::json(n.i)); break;
            case Number::Float: place(nlohmann::json(n.d)); break;
        }
    }
    void literal(char first) { place(first == 'n' ? nlohmann::json(nullptr) : nlohmann::json(first == 't')); }
    // Puts `value` where the text has it: the root, the next element of the open
    // array or the member of the open object under the last key.
    nlohmann::json* place(nlohmann::json value) {
        if (stack.empty()) {
            root = std::move(value);
            return &root;
        }
        nlohmann::json& open = *stack.back();
        if (open.is_array()) {
            open.push_back(std::move(value));
            return &open.back();
        }
        nlohmann::json& member = open[pending_key];
        member = std::move(value);
        return &member;
    }

    nlohmann::json root;
    std::vector<nlohmann::json*> stack;
    std::string pending_key;
};

}  // namespace

Result<JsonScan> scan_outside_json(std::string_view text, std::string_view key) {
    ScanSink sink;
    sink.wanted = key;
    if (auto error = PeerReader<ScanSink>(text, sink).read()) return fail(std::move(*error));
    return sink.scan;
}

Result<nlohmann::json> build_outside_json(std::string_view text, std::size_t max_values) {
    auto scan = scan_outside_json(text, {});
    if (!scan) return std::move(scan).take_error();
    if (scan->values > max_values) {
        return fail("JSON text holds more than " + std::to_string(max_values) + " values");
    }
    BuildSink sink;
    if (auto error = PeerReader<BuildSink>(text, sink).read()) return fail(std::move(*error));
    return std::move(sink.root);
}

Result<nlohmann::json> parse_outside_json(std::string_view text) {
    if (json_nesting_exceeds(text)) return fail(too_deep());
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        return fail(reader_error(e));
    }
}

}  // namespace ambrel
