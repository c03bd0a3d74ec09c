#include "diagnostics/diagnostics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/known_folders.hpp"

namespace ambrel {
namespace {

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

std::filesystem::path diagnostic_log_path() {
    std::filesystem::path base;
    if (auto local = platform::local_app_data_dir()) {
        base = *local;
    } else if (auto roaming = platform::roaming_app_data_dir()) {
        base = *roaming;
    } else {
        base = platform::temp_dir();
    }
    return base / "Ambrel Codex" / "logs" / "codex-open.jsonl";
}

void append_diagnostic_event(std::string_view event, nlohmann::json payload) noexcept {
    try {
        const std::filesystem::path path = diagnostic_log_path();
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);

        // nlohmann's default object type keeps keys in ascending byte order, so the
        // record's keys (event, payload, timeMs) and the payload's come out sorted.
        nlohmann::json record = nlohmann::json::object();
        record["event"] = std::string(event);
        record["payload"] = std::move(payload);
        record["timeMs"] = now_ms();
        std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        line += '\n';

        // O_NOFOLLOW: a symlink planted at the log's place (the temporary folder is
        // shared) must not redirect the append.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return;
        // One write for the record and its line feed, so concurrent appenders never
        // interleave; a short write is continued with the rest, an error drops it.
        (void)write_all(fd, line.data(), line.size());
        ::close(fd);
    } catch (...) {
        // Diagnostics are best effort: nothing reaches the caller.
    }
}

namespace {

// Bytes of the UTF-8 character that begins with `lead`.
std::size_t utf8_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// Bytes that the log's JSON writer gives a character of `length` bytes that
// begins with `lead`: quote, backslash and the control characters are escaped,
// five of them in two bytes (\b \f \n \r \t), the rest in six (\u0001).
std::size_t logged_size(unsigned char lead, std::size_t length) {
    if (length > 1) return length;
    switch (lead) {
        case '"':
        case '\\':
        case '\b':
        case '\f':
        case '\n':
        case '\r':
        case '\t': return 2;
        default: return lead < 0x20 ? 6 : 1;
    }
}

}  // namespace

std::string cut_log_text(std::string_view text, std::size_t max_bytes) {
    // Every byte takes at least one byte in the log (a byte that is not UTF-8
    // the three of U+FFFD), so what is kept lies within the first max_bytes
    // bytes; the few after them only complete the last character.
    const std::string valid = utf8_lossy(text.substr(0, std::min(text.size(), max_bytes + 4)));
    std::size_t keep = 0;
    std::size_t logged = 0;
    while (keep < valid.size()) {
        const auto lead = static_cast<unsigned char>(valid[keep]);
        const std::size_t length = std::min(utf8_length(lead), valid.size() - keep);
        const std::size_t size = logged_size(lead, length);
        if (logged + size > max_bytes) break;
        logged += size;
        keep += length;
    }
    if (keep == valid.size()) return valid;  // the whole text fits
    return valid.substr(0, keep) + " ……（共 " + std::to_string(text.size()) + " 字节，其余部分已省略）";
}

}  // namespace ambrel
