#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "diagnostics/diagnostics.hpp"
#include "scoped_env.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(all.substr(start, nl - start));
    }
    EXPECT_EQ(start, all.size()) << "the file must end with a line feed";
    return lines;
}

// The line with its timeMs replaced by T, so it can be compared whole.
std::string without_time(std::string line) {
    const auto at = line.rfind(",\"timeMs\":");
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(line.back(), '}');
    return line.substr(0, at) + ",\"timeMs\":T}";
}

}  // namespace

TEST(DiagnosticsLog, PathFollowsTheKnownFolders) {
    ScopedHome home;
    EXPECT_EQ(ambrel::diagnostic_log_path(), home.root() / "data/Ambrel Codex/logs/codex-open.jsonl");
    home.unset("XDG_DATA_HOME");
    EXPECT_EQ(ambrel::diagnostic_log_path(), home.root() / "home/.local/share/Ambrel Codex/logs/codex-open.jsonl");
    home.unset("HOME");
    EXPECT_EQ(ambrel::diagnostic_log_path(), home.root() / "config/Ambrel Codex/logs/codex-open.jsonl");
    home.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(ambrel::diagnostic_log_path(), home.root() / "tmp/Ambrel Codex/logs/codex-open.jsonl");
    home.set("HOME", "relative/home");  // only absolute folders count
    EXPECT_EQ(ambrel::diagnostic_log_path(), home.root() / "tmp/Ambrel Codex/logs/codex-open.jsonl");
    EXPECT_FALSE(fs::exists(home.root() / "tmp"));
}

TEST(DiagnosticsLog, RecordsAreCompactSortedJsonLines) {
    ScopedHome home;
    const auto path = ambrel::diagnostic_log_path();
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "{\"earlier\":1}\n";  // a file of an earlier run is appended to

    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    ambrel::append_diagnostic_event("open_codex.request", json{{"enhanced", true}});
    ambrel::append_diagnostic_event("quote\"d", json{{"z", 1}, {"message", "中文消息"}, {"a", nullptr}});
    ambrel::append_diagnostic_event("null.payload", nullptr);
    ambrel::append_diagnostic_event("bad.utf8", json{{"text", std::string("a\xFF" "b")}});

    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "{\"earlier\":1}");
    EXPECT_EQ(without_time(lines[1]), R"({"event":"open_codex.request","payload":{"enhanced":true},"timeMs":T})");
    EXPECT_EQ(without_time(lines[2]), R"({"event":"quote\"d","payload":{"a":null,"message":"中文消息","z":1},"timeMs":T})");
    EXPECT_EQ(without_time(lines[3]), R"({"event":"null.payload","payload":null,"timeMs":T})");
    EXPECT_EQ(without_time(lines[4]), "{\"event\":\"bad.utf8\",\"payload\":{\"text\":\"a\uFFFDb\"},\"timeMs\":T}");
    const auto t = json::parse(lines[1])["timeMs"].get<std::int64_t>();
    EXPECT_GE(t, before);
}

TEST(DiagnosticsLog, FailuresAreSilent) {
    ScopedHome home;
    // A file named "logs" where the folder should be: nothing is written, nothing thrown.
    const auto path = ambrel::diagnostic_log_path();
    fs::create_directories(path.parent_path().parent_path());
    std::ofstream(path.parent_path()) << "in the way";
    ambrel::append_diagnostic_event("x.y", json::object());
    EXPECT_TRUE(fs::is_regular_file(path.parent_path()));

    // A symlink planted at the log's place is not followed.
    ScopedHome other;
    const auto log = ambrel::diagnostic_log_path();
    fs::create_directories(log.parent_path());
    const auto victim = other.root() / "victim";
    std::ofstream(victim) << "untouched";
    fs::create_symlink(victim, log);
    ambrel::append_diagnostic_event("x.y", json::object());
    std::ifstream in(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "untouched");
}

TEST(DiagnosticsLog, ConcurrentAppendsNeverInterleave) {
    ScopedHome home;
    constexpr int kThreads = 3, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                ambrel::append_diagnostic_event("codex_localizer.retry",
                                                json{{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = lines_of(ambrel::diagnostic_log_path());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        const auto record = json::parse(line);  // throws on a torn line
        const int t = record["payload"]["thread"];
        EXPECT_EQ(record["payload"]["i"].get<int>(), next[t]++);  // each thread's lines stay in order
    }
}

TEST(DiagnosticsLog, OutsideTextIsCutWithItsLength) {
    const auto marker = [](int bytes) { return " ……（共 " + std::to_string(bytes) + " 字节，其余部分已省略）"; };
    const struct {
        std::string text;
        std::size_t max;
        std::string logged;
    } cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcdefghi", 4, "abcd" + marker(9)},
        {"abcdefghi", 0, marker(9)},
        // A character that the cut would split goes whole: "中" is 3 bytes, "😀" 4.
        {"a中bcdefg", 2, "a" + marker(10)},
        {"a中bcdefg", 3, "a" + marker(10)},
        {"a中bcdefg", 4, "a中" + marker(10)},
        {"😀abcdefghijklm", 3, marker(17)},
        // Bytes are counted as the log writes them: a control character takes the
        // six bytes of its \u escape, a quote or a backslash two, a byte that is
        // not UTF-8 the three of the replacement character.
        {"\x01\x01", 12, "\x01\x01"},
        {"\x01\x01\x01", 12, "\x01\x01" + marker(3)},
        {"\x01\x01\x01", 5, marker(3)},
        {"\n\t\"\\", 8, "\n\t\"\\"},
        {"a\"b\\c", 3, "a\"" + marker(5)},
        {"\xff", 3, "\xEF\xBF\xBD"},
        {"ab\xff", 3, "ab" + marker(3)},
        {"a\xff" "bc", 4, "a\xEF\xBF\xBD" + marker(4)},
    };
    for (const auto& c : cases) EXPECT_EQ(ambrel::cut_log_text(c.text, c.max), c.logged) << c.text << " " << c.max;
    EXPECT_EQ(ambrel::cut_log_text(std::string(5000, 'x')), std::string(ambrel::kMaxLoggedTextBytes, 'x') + marker(5000));
    // 170 escapes of six bytes fit in 1 KiB, the 171st does not.
    EXPECT_EQ(ambrel::cut_log_text(std::string(1000, '\x01')), std::string(170, '\x01') + marker(1000));
    // What lands in the log is the cut text's escaped form, at most the bound and the marker.
    for (const char c : {'\x01', '"', '\\', '\n', '\xff', 'x'}) {
        const std::string text(100000, c);
        const std::string logged = json(ambrel::cut_log_text(text)).dump(-1, ' ', false, json::error_handler_t::replace);
        EXPECT_LE(logged.size(), 2 + ambrel::kMaxLoggedTextBytes + marker(100000).size()) << int(c);
        EXPECT_GT(logged.size(), ambrel::kMaxLoggedTextBytes - 6 + marker(100000).size()) << int(c);
    }
}
