// The target-list reader and the per-target summaries.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "native_menu/targets.hpp"

namespace ambrel {
namespace {

// Feeds JSON texts to read_inspector_targets, which either returns every entry of the list or one
// error with its position, and passes the targets it read to describe_debug_targets for the log
// summaries. An entry may be an object or a four-element array, and a summary says only whether
// there is a WebSocket URL, not what it is. The tests also hold both functions to their bounds:
// entry count, URL length, deadline, number of summaries and length of each text. In a ListCase,
// error is a fragment to be found in the message, not the full message.
struct ListCase {
    const char* name;
    std::string body;
    const char* error;  // nullptr: the list reads
};

// A list of `n` entries {"type":"page"}.
std::string pages(std::size_t n) {
    std::string body = "[";
    // The comma goes before each entry but the first, so n = 0 gives []. An entry is 15 characters
    // and each later one 16 with its comma: 1000 entries end at column 16000, and the brace
    // opening entry 1001 stands at column 16002, the position expected below.
    for (std::size_t i = 0; i < n; ++i) body += i ? R"(,{"type":"page"})" : R"({"type":"page"})";
    return body + "]";
}

TEST(TargetList, AcceptsAndRejectsWholeLists) {
    // The array form is positional: title, url, type, WebSocket URL. All four must be there,
    // though the last may be null, and a fifth is refused. In the object form only type is
    // required, and key names are case-sensitive. One bad entry rejects the whole list, even after
    // good ones.
    const ListCase cases[] = {
        {"empty list", "[]", nullptr},
        {"only type", R"([{"type":"page"}])", nullptr},
        {"other keys with nested values", R"([{"id":{"a":[1,{"b":null}]},"type":"node","Type":5,"x":[true]}])", nullptr},
        {"array form with null url", R"([["t","u","page",null]])", nullptr},
        {"title null", R"([{"type":"page"},{"title":null,"type":"page"}])", "invalid type: null, expected a string"},
        {"type missing", R"([{"title":"t"}])", "missing field `type`"},
        {"type a number", R"([{"type":1}])", "invalid type: integer `1`, expected a string"},
        {"only a differently cased Type", R"([{"Type":"page"}])", "missing field `type`"},
        {"url twice", R"([{"type":"page","url":"a","url":"b"}])", "duplicate field `url`"},
        {"url twice, first null", R"([{"type":"page","url":null,"url":"b"}])", "at line 1"},
        {"websocket url a number", R"([{"type":"page","webSocketDebuggerUrl":3}])", "invalid type: integer `3`"},
        {"array form of three", R"([["t","u","page"]])", "invalid length 3, expected struct InspectorTarget with 4 elements"},
        {"array form of five", R"([["t","u","page",null,1]])", "at line 1"},
        {"entry a string", R"(["page"])", "expected struct InspectorTarget"},
        {"object body", R"({"type":"page"})", "invalid type: map"},
        {"not json", "<html>", "at line 1 column"},
        // Values under other keys are checked though not kept.
        {"other key with a trailing comma", R"([{"type":"page","x":[1,{"y":2},]}])", "trailing comma"},
        {"other key nested too deep", R"([{"type":"page","x":)" + std::string(200, '[') + std::string(200, ']') + "}]",
         "recursion limit exceeded"},
        // A WebSocket URL is at most 64 KiB long, escapes counted as the bytes they stand for.
        {"websocket url of 64 KiB", R"([{"type":"page","webSocketDebuggerUrl":")" + std::string(65536, 'w') + R"("}])",
         nullptr},
        {"websocket url of 64 KiB and one byte",
         R"([{"type":"page","webSocketDebuggerUrl":")" + std::string(65537, 'w') + R"("}])",
         "invalid length, expected a string of at most 65536 bytes at line 1 column "},
        {"websocket url of 64 KiB and one escape, in the array form",
         R"([["t","u","page",")" + std::string(65536, 'w') + R"(\u0041"]])",
         "invalid length, expected a string of at most 65536 bytes"},
        {"long title", R"([{"type":"page","title":")" + std::string(1 << 20, 't') + R"("}])", nullptr},
        {"1000 entries", pages(1000), nullptr},
        {"1001 entries", pages(1001), "invalid length, expected at most 1000 elements at line 1 column 16002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_inspector_targets(c.body);
        if (!c.error) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a list that was read.
            EXPECT_TRUE(read) << read.error();
        } else {
            // Stops here if the list was read after all, since the lines below need an error to
            // look at.
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
            EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
        }
    }
}

TEST(TargetList, FieldsAndSummaries) {
    auto read = read_inspector_targets(R"([
        {"webSocketDebuggerUrl":"ws://127.0.0.1:1/a","url":"file:///x","type":"page","title":"T"},
        {"type":"node"},
        {"type":"page","webSocketDebuggerUrl":""},
        {"type":"page","webSocketDebuggerUrl":null},
        ["t","u","worker",null],
        {"webSocketDebuggerUrl":"ws://127.0.0.1:1/a","url":"file:///x","type":"page","title":"T"}
    ])");
    ASSERT_TRUE(read) << read.error();
    const auto& t = *read;
    // The last entry repeats the first, so six targets also show that duplicates are kept.
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0].title, "T");
    EXPECT_EQ(t[0].webSocketDebuggerUrl, "ws://127.0.0.1:1/a");
    EXPECT_EQ(t[1].title, "");
    EXPECT_EQ(t[1].url, "");
    EXPECT_FALSE(t[1].webSocketDebuggerUrl);
    EXPECT_EQ(t[2].webSocketDebuggerUrl, "");  // empty text is a value
    EXPECT_FALSE(t[3].webSocketDebuggerUrl);
    EXPECT_EQ(t[4].type, "worker");

    const auto summaries = describe_debug_targets(t);
    // The third target holds an empty WebSocket URL, which the reader keeps as a value but the
    // summary counts as no WebSocket. Keys come out in alphabetical order.
    EXPECT_EQ(summaries.dump(),
              R"([{"hasWebSocket":true,"title":"T","type":"page","url":"file:///x"},)"
              R"({"hasWebSocket":false,"title":"","type":"node","url":""},)"
              R"({"hasWebSocket":false,"title":"","type":"page","url":""},)"
              R"({"hasWebSocket":false,"title":"","type":"page","url":""},)"
              R"({"hasWebSocket":false,"title":"t","type":"worker","url":"u"},)"
              R"({"hasWebSocket":true,"title":"T","type":"page","url":"file:///x"}])");
    // No targets must give an empty array; a default-constructed JSON value would print null.
    EXPECT_EQ(describe_debug_targets({}).dump(), "[]");
}

TEST(TargetList, ReadingStopsAtItsDeadline) {
    // The steady clock never runs backwards, so this deadline has been reached by the time the
    // reader looks at it.
    const auto passed = std::chrono::steady_clock::now();
    auto late = read_inspector_targets(pages(3), passed);
    ASSERT_FALSE(late);
    // Column 1 shows that the deadline is checked from the start, so even a list of three entries
    // is stopped.
    EXPECT_EQ(late.error(), "time limit reached at line 1 column 1");
    auto in_time = read_inspector_targets(pages(1000), passed + std::chrono::minutes(1));
    ASSERT_TRUE(in_time) << in_time.error();
    EXPECT_EQ(in_time->size(), 1000u);
}

// What the log gets of a long list with long texts: the first targets, each text
// cut at a character boundary with the marker.
TEST(TargetList, SummariesAreBounded) {
    std::string chinese;
    for (int i = 0; i < 700; ++i) chinese += "中";  // 2100 bytes; 1024 falls inside a character
    const std::string long_url(5000, 'u');
    std::vector<InspectorTarget> targets;
    for (int i = 0; i < 40; ++i) {
        // Only the first type is 1025 bytes, a single byte over the limit; the others stay short
        // to show that such text passes unchanged.
        targets.push_back({chinese, long_url, i == 0 ? std::string(1025, 'p') : "page", "ws://127.0.0.1:1/" + std::to_string(i)});
    }
    const auto summaries = describe_debug_targets(targets);
    // 40 targets go in and only the cap comes out. Index 15 is read below, so the cap must not
    // drop under 16.
    ASSERT_EQ(summaries.size(), kMaxSummarisedTargets);
    std::string cut_chinese;
    // 341 characters of 3 bytes make 1023; one more would end at 1026, past the 1024-byte limit.
    for (int i = 0; i < 341; ++i) cut_chinese += "中";  // 1023 bytes
    // The marker gives the full length in bytes, 700 × 3 = 2100, not the characters or the part
    // left out, and is added on top of the 1024-byte limit.
    EXPECT_EQ(summaries[0]["title"], cut_chinese + " ……（共 2100 字节，其余部分已省略）");
    EXPECT_EQ(summaries[0]["url"], std::string(1024, 'u') + " ……（共 5000 字节，其余部分已省略）");
    EXPECT_EQ(summaries[0]["type"], std::string(1024, 'p') + " ……（共 1025 字节，其余部分已省略）");
    EXPECT_EQ(summaries[15]["type"], "page");
    EXPECT_EQ(summaries[15]["hasWebSocket"], true);
}

}  // namespace
}  // namespace ambrel
