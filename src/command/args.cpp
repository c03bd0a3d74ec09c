/*
 * Looks up a call's arguments by key and converts them to C++ values, wrapping each failure in the
 * same message form. find_arg locates the raw JSON value; read_simple adds a type check for text
 * and booleans, while read_u32_arg does its own range check. The pointers passed between these
 * helpers refer into the call's body, so they hold only while that body lives unchanged; the
 * public readers of simple values return copies.
 */
#include "command/args.hpp"

#include "common/json_record.hpp"

namespace ambrel {

using nlohmann::json;

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return text;
}

std::string not_found_text(std::string_view command) {
    std::string text = "Command ";
    text.append(command).append(" not found");
    return text;
}

Result<const json*> find_arg(const Invocation& call, std::string_view command, std::string_view key,
                             bool required) {
    // Tested first because std::get below would throw if the body held bytes.
    if (std::holds_alternative<std::vector<std::uint8_t>>(call.body)) {
        std::string reason = "command ";
        reason.append(command).append(" expected a value for key ").append(key).append(
            " but the IPC call used a bytes payload");
        return fail(invalid_args_text(command, key, reason));
    }
    const json& body = std::get<json>(call.body);
    if (body.is_object()) {
        const auto it = body.find(key);
        if (it != body.end()) return &*it;
    }
    // Absence is a success holding a null pointer, so callers check the Result first and the
    // pointer second. A JSON body that is no object also ends up here.
    if (!required) return static_cast<const json*>(nullptr);
    std::string reason = "command ";
    reason.append(command).append(" missing required key ").append(key);
    return fail(invalid_args_text(command, key, reason));
}

namespace {

// The value of a simple type checked by the strict reader; nullptr when an
// optional argument is missing or null.
Result<const json*> read_simple(const Invocation& call, std::string_view command, std::string_view key,
                                const jr::Type& type, bool required) {
    auto value = find_arg(call, command, key, required);
    if (!value) return value;
    // Null counts as absent only for optional arguments; for a required one it goes on to the type
    // check.
    if (*value == nullptr || (!required && (*value)->is_null())) return static_cast<const json*>(nullptr);
    // Used only as a check: the caller gets the original JSON value and converts it itself.
    auto read = jr::read_value(type, **value);
    if (!read) return fail(invalid_args_text(command, key, read.error()));
    return value;
}

}  // namespace

Result<std::string> read_text_arg(const Invocation& call, std::string_view command, std::string_view key) {
    auto value = read_simple(call, command, key, jr::string_type(), true);
    if (!value) return std::move(value).take_error();
    // No null check is needed, since a required lookup either fails or yields a real value.
    return (*value)->get<std::string>();
}

Result<std::optional<std::string>> read_optional_text_arg(const Invocation& call, std::string_view command,
                                                          std::string_view key) {
    auto value = read_simple(call, command, key, jr::string_type(), false);
    if (!value) return std::move(value).take_error();
    if (*value == nullptr) return std::optional<std::string>();
    return std::optional<std::string>((*value)->get<std::string>());
}

Result<std::optional<bool>> read_optional_bool_arg(const Invocation& call, std::string_view command,
                                                   std::string_view key) {
    auto value = read_simple(call, command, key, jr::bool_type(), false);
    if (!value) return std::move(value).take_error();
    if (*value == nullptr) return std::optional<bool>();
    return std::optional<bool>((*value)->get<bool>());
}

Result<std::uint32_t> read_u32_arg(const Invocation& call, std::string_view command, std::string_view key) {
    auto value = find_arg(call, command, key, true);
    if (!value) return std::move(value).take_error();
    const json& v = **value;
    // nlohmann keeps signed and unsigned integers apart, so a non-negative value stored as signed
    // is accepted too. 4294967295 passes; 4294967296, -1 and 1.0 all fall through to the error.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const std::uint64_t n = v.get<std::uint64_t>();
        if (n <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(n);
    }
    return fail(invalid_args_text(command, key, "invalid type: " + jr::describe_unexpected(v) + ", expected u32"));
}

}  // namespace ambrel
