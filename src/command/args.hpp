// Reading one argument of a call by its key, for the program's commands and the
// framework's module commands alike. Every failure is the text
//   "invalid args `<key>` for command `<command>`: <reason>"
// where the reason is "command <command> missing required key <key>", the
// bytes-payload text, or the strict record reader's description of the fault.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "command/invocation.hpp"
#include "common/result.hpp"

namespace ambrel {

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// The value under `key`; a missing key fails when `required`, else gives nullptr.
// A body of bytes fails for every key. A body that is JSON but no object has no keys.
Result<const nlohmann::json*> find_arg(const Invocation& call, std::string_view command, std::string_view key,
                                       bool required);

// Required text, taken unchanged.
Result<std::string> read_text_arg(const Invocation& call, std::string_view command, std::string_view key);
// Missing or null: no value; otherwise text.
Result<std::optional<std::string>> read_optional_text_arg(const Invocation& call, std::string_view command,
                                                          std::string_view key);
// Missing or null: no value; otherwise true or false.
Result<std::optional<bool>> read_optional_bool_arg(const Invocation& call, std::string_view command,
                                                   std::string_view key);
// Required unsigned number that fits 32 bits.
Result<std::uint32_t> read_u32_arg(const Invocation& call, std::string_view command, std::string_view key);

// Required record, read by `reader` (a function from the JSON value to Result<Record>).
template <class Record, class Reader>
Result<Record> read_record_arg(const Invocation& call, std::string_view command, std::string_view key,
                               Reader&& reader) {
    auto value = find_arg(call, command, key, true);
    if (!value) return std::move(value).take_error();
    auto record = reader(**value);
    if (!record) return fail(invalid_args_text(command, key, record.error()));
    return std::move(record).value();
}

}  // namespace ambrel
