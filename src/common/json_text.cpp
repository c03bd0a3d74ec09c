#include "common/json_text.hpp"

#include <string>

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

// SAX events of the parser: counts values, follows the nesting and keeps the
// value of one top-level member; nothing is stored.
class Scanner {
public:
    using json = nlohmann::json;
    explicit Scanner(std::string_view key) : key_(key) {}

    bool null() { return value(std::nullopt); }
    bool boolean(bool) { return value(std::nullopt); }
    bool number_integer(json::number_integer_t) { return value(std::nullopt); }
    bool number_unsigned(json::number_unsigned_t n) { return value(n); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(std::nullopt); }
    bool string(json::string_t&) { return value(std::nullopt); }
    bool binary(json::binary_t&) { return value(std::nullopt); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        at_key_ = depth_ == 1 && top_is_object_ && k == key_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = reader_error(e);
        return false;
    }

    JsonScan scan;
    std::optional<std::string> error_;

private:
    bool value(std::optional<std::uint64_t> n) {
        ++scan.values;
        if (at_key_) scan.member = n;
        at_key_ = false;
        return true;
    }
    bool open(bool object) {
        value(std::nullopt);
        if (depth_ == 0) top_is_object_ = object;
        if (++depth_ > kMaxJsonDepth) {
            error_ = too_deep();
            return false;
        }
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::string_view key_;
    int depth_ = 0;
    bool top_is_object_ = false;
    bool at_key_ = false;
};

}  // namespace

Result<JsonScan> scan_outside_json(std::string_view text, std::string_view key) {
    Scanner scanner(key);
    try {
        // The parser's SAX mode keeps its nesting in a list of its own, not on the stack.
        if (nlohmann::json::sax_parse(text.begin(), text.end(), &scanner)) return scanner.scan;
    } catch (const nlohmann::json::exception& e) {
        return fail(reader_error(e));
    }
    return fail(scanner.error_.value_or("JSON scan stopped"));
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
