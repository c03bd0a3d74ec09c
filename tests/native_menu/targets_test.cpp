// The target-list reader and the per-target summaries.
#include <gtest/gtest.h>

#include "native_menu/targets.hpp"

namespace ambrel {
namespace {

struct ListCase {
    const char* name;
    const char* body;
    const char* error;  // nullptr: the list reads
};

TEST(TargetList, AcceptsAndRejectsWholeLists) {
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_inspector_targets(c.body);
        if (!c.error) {
            EXPECT_TRUE(read) << read.error();
        } else {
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
    EXPECT_EQ(summaries.dump(),
              R"([{"hasWebSocket":true,"title":"T","type":"page","url":"file:///x"},)"
              R"({"hasWebSocket":false,"title":"","type":"node","url":""},)"
              R"({"hasWebSocket":false,"title":"","type":"page","url":""},)"
              R"({"hasWebSocket":false,"title":"","type":"page","url":""},)"
              R"({"hasWebSocket":false,"title":"t","type":"worker","url":"u"},)"
              R"({"hasWebSocket":true,"title":"T","type":"page","url":"file:///x"}])");
    EXPECT_EQ(describe_debug_targets({}).dump(), "[]");
}

}  // namespace
}  // namespace ambrel
