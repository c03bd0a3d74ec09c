#include <gtest/gtest.h>

#include <string>

#include "common/json_text.hpp"

using ambrel::json_nesting_exceeds;
using ambrel::parse_outside_json;

namespace {
std::string nested(int levels, char open = '[', char close = ']') {
    return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), close);
}
}  // namespace

TEST(OutsideJson, DepthIsCountedByBracketsOutsideStrings) {
    struct Case {
        std::string text;
        bool exceeds;
    } cases[] = {
        {nested(128), false},
        {nested(129), true},
        {nested(128, '{', '}'), false},  // not valid JSON; only the brackets are judged
        {"[" + std::string(200, '{').insert(0, "\"") + "\"]", false},  // brackets inside a string
        {"[\"\\\"" + std::string(200, '[') + "\"]", false},            // after an escaped quote
        {nested(60) + nested(60), false},                               // siblings do not add up
        {"]]]]" + nested(128), false},                                  // stray closers do not lend depth
    };
    for (const auto& c : cases) EXPECT_EQ(json_nesting_exceeds(c.text), c.exceeds) << c.text.substr(0, 40);
}

TEST(OutsideJson, DeepTextIsRefusedWithoutRecursion) {
    // A hundred thousand levels would overflow the stack in any recursive parser or dump.
    std::string deep = "{\"error\":" + nested(100000) + "}";
    auto parsed = parse_outside_json(deep);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "JSON nested deeper than 128 levels");

    auto ok = parse_outside_json("{\"a\":" + nested(127) + "}");
    ASSERT_TRUE(ok) << ok.error();
}

TEST(OutsideJson, ParserFaultsBecomeErrors) {
    auto bad = parse_outside_json("{\"a\":");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("parse error at line 1, column 6", 0), 0u) << bad.error();

    auto huge = parse_outside_json("{\"name\":1e400}");
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().find("number overflow"), std::string::npos) << huge.error();
}
