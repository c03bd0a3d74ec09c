#include "diagnostics/diagnostics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "common/files.hpp"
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
        write_all(fd, line.data(), line.size());
        ::close(fd);
    } catch (...) {
        // Diagnostics are best effort: nothing reaches the caller.
    }
}

std::string cut_log_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t keep = max_bytes;
    // Back over the continuation bytes (10xxxxxx) of a character that the cut splits.
    for (int back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++back) --keep;
    return std::string(text.substr(0, keep)) + " ……（共 " + std::to_string(text.size()) + " 字节，其余部分已省略）";
}

}  // namespace ambrel
