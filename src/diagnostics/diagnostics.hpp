// The diagnostics log: JSON lines appended to codex-open.jsonl. Best effort:
// nothing here ever reports a failure or throws.
//
// The log takes whatever its writers give it; a writer that records text from
// outside the program (a DevTools peer's titles, URLs and error texts) passes it
// through cut_log_text first, so that a peer cannot make one record, and with
// it the file, as large as it likes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ambrel {

// <LocalAppData | RoamingAppData | temp>/Ambrel Codex/logs/codex-open.jsonl,
// computed afresh on every call; creates nothing.
std::filesystem::path diagnostic_log_path();

// Appends {"event":…,"payload":…,"timeMs":…} and a line feed in one write.
// Callable from any thread at the same time.
void append_diagnostic_event(std::string_view event, nlohmann::json payload) noexcept;

// The most bytes that one text from outside the program takes in a record, as
// written (escapes counted), before the marker of a cut.
inline constexpr std::size_t kMaxLoggedTextBytes = 1024;

// Sizes count the bytes that the text takes in a record as written: a quote or
// a backslash two, a control character two or six (\n, \u0001), a byte that is
// not UTF-8 three (it is written as U+FFFD). `text`, with each byte that is not
// UTF-8 replaced by U+FFFD, when its size is at most `max_bytes`. Otherwise the
// longest beginning of it, in whole characters, whose size is at most
// `max_bytes`, followed by the marker " ……（共 N 字节，其余部分已省略）" where N is
// the byte length of the whole text as given.
std::string cut_log_text(std::string_view text, std::size_t max_bytes = kMaxLoggedTextBytes);

}  // namespace ambrel
