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

Result<nlohmann::json> parse_outside_json(std::string_view text) {
    if (json_nesting_exceeds(text)) {
        return fail("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        std::string what = e.what();
        if (what.rfind("[json.exception.", 0) == 0) {
            if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
        }
        return fail(what);
    }
}

}  // namespace ambrel
