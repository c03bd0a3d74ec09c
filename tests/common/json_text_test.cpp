/*
 * Checks the handling of JSON that comes from outside the program. One part covers the
 * bracket-depth test and the parse that turns faults into error values instead of exceptions. The
 * other covers a separate reader with two entry points: a scan that picks out one top-level number
 * and counts values, and a build that makes the tree under a cap on values. Both entry points are
 * run on the same texts and must agree with each other, and with nlohmann::json apart from the
 * differences stated beside the cases.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/json_text.hpp"

using ambrel::json_nesting_exceeds;
using ambrel::parse_outside_json;

namespace {
// Opening brackets followed by as many closing ones, so the depth equals levels; nested(2) is
// [[]].
std::string nested(int levels, char open = '[', char close = ']') {
    return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), close);
}
}  // namespace

TEST(OutsideJson, DepthIsCountedByBracketsOutsideStrings) {
    // The limit is inclusive: 128 levels pass and 129 do not. In the string cases 200 brackets
    // stand between quotes, and an escaped quote must not be taken for the end of the string, or
    // the brackets after it would count.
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

    // The brace is a level too, so with 127 brackets inside it the text stands exactly at the
    // limit of 128.
    auto ok = parse_outside_json("{\"a\":" + nested(127) + "}");
    ASSERT_TRUE(ok) << ok.error();
}

TEST(OutsideJson, ParserFaultsBecomeErrors) {
    auto bad = parse_outside_json("{\"a\":");
    ASSERT_FALSE(bad);
    // rfind with position 0 tests for a prefix. The text has five characters, so the missing value
    // is noticed at column 6. The library puts a bracketed exception id before its message, which
    // must not appear here.
    EXPECT_EQ(bad.error().rfind("parse error at line 1, column 6", 0), 0u) << bad.error();

    // The syntax is valid, but 1e400 is beyond the largest double, so this is a range error rather
    // than a parse error.
    auto huge = parse_outside_json("{\"name\":1e400}");
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().find("number overflow"), std::string::npos) << huge.error();
}

// Values in `value`, containers and their elements alike.
std::size_t values_in(const nlohmann::json& value) {
    // Starts at one for the value itself; keys are not counted, so {"a":[1,2]} gives 4.
    std::size_t n = 1;
    for (const auto& element : value) {
        // Iterating over a plain number or string yields that same value once, so without this
        // check the recursion would not end.
        if (value.is_structured()) n += values_in(element);
    }
    return n;
}

// Peer text is read by a reader of its own; on every text it must accept and
// build what the common parser does, but for the stated exceptions.
TEST(PeerJson, AcceptsAndBuildsWhatTheCommonParserDoes) {
    // Many entries come in pairs around a boundary: the largest 64-bit integers and the next ones,
    // the largest double and a value above it, whole and broken surrogate pairs or UTF-8
    // sequences. The string holding a NUL is given its length of 5, since it would otherwise end
    // at the NUL. The deepest text has exactly 128 levels.
    const std::string texts[] = {
        // numbers
        "1", "-0", "-0.0", "0.5e-3", "1E+2", "2e-0", "01", "1.", ".5", "-", "+1", "1e", "1e+", "--1", "0x1",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "1e308", "1.7976931348623157e308", "1.7976931348623159e308", "1e309", "-1e309", "0.001e311", "1e-400",
        "-1e-400", "2.4e-324", "3e-324", "0e99999", "0.0000e99999", "123456789012345678901234567890", "1.5",
        // strings
        "\"a\"", "\"\\u00e9\"", "\"\\uD83D\\uDE00\"", "\"\\ud83d\\ude00\"", "\"\\uD83D\"", "\"\\uDE00\"", "\"\\uD83Dx\"",
        "\"\\uD83D\\u0041\"", "\"\\uD83D\\uD83D\"", "\"\\x\"", "\"\\u12G4\"", "\"\\u00\"", "\"\x01\"", "\"\x7f\"",
        "\"\xC3\xA9\"", "\"\xC3\"", "\"\xC3\\u00a9\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
        "\"\xF0\x9F\x98\x80\"", "\"\xE2\x82\"", "\"abc", "\"\\", "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\\u0000\"",
        std::string("\"a\0b\"", 5),
        // literals
        "true", "false", "null", "tru", "nul", "nulll", "True", " false ",
        // structure
        "", " ", "[]", "[1,]", "[,1]", "[1 2]", "{}", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[1]]", "[[1]", "{\"a\":[{\"b\":null}],\"c\":{}}", "\xEF\xBB\xBF[1]", " [1] \n",
        "[1] x", "\t\r\n[ ]", "[1,{\"k\":[true,false,null,\"s\",-2.5]}]", "{\"a\"}", "{\"a\":}", "[\"a\":1]", "{,}",
        "\"x\" \"y\"", "[" + std::string(127, '[') + std::string(127, ']') + "]",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const bool accepted = nlohmann::json::accept(text);
        auto scan = ambrel::scan_outside_json(text, "k");
        EXPECT_EQ(bool(scan), accepted) << (scan ? "" : scan.error());
        // The cap of 1000 is above the number of values in the longest text, so a refusal here
        // comes from the syntax alone.
        auto built = ambrel::build_outside_json(text, 1000);
        ASSERT_EQ(bool(built), accepted) << (built ? "" : built.error());
        if (accepted) {
            const auto parsed = nlohmann::json::parse(text);
            // Dumped text also tells integers from floats: 1E+2 prints as 100.0, not 100.
            EXPECT_EQ(built->dump(), parsed.dump());
            EXPECT_EQ(built->type_name(), parsed.type_name());
            EXPECT_EQ(scan->values, values_in(parsed));
        }
    }
    // Text after a NUL byte: the common parser takes the NUL for the end of the
    // text and ignores what follows; the peer reader reads all it was given and
    // refuses it.
    const std::pair<std::string, std::string> after_nul[] = {
        {std::string("{\"id\":1}\0junk", 13), "trailing characters at line 1 column 9"},
        {std::string(" [1]\n\0", 6), "trailing characters at line 2 column 1"},
    };
    for (const auto& [text, error] : after_nul) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(nlohmann::json::accept(text));
        auto scan = ambrel::scan_outside_json(text, "id");
        ASSERT_FALSE(scan);
        EXPECT_EQ(scan.error(), error);
        auto built = ambrel::build_outside_json(text, 1000);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), error);
    }
    // A key given twice keeps its last value; both values were read and count.
    for (const std::string text : {"{\"a\":1,\"a\":2}", "{\"a\":1,\"\\u0061\":[2]}"}) {
        auto built = ambrel::build_outside_json(text, 4);
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(*built, nlohmann::json::parse(text));
        // The finished {"a":2} holds just two values, but three were read, so a cap of 2 must
        // refuse it. This keeps repeated keys from getting round the cap.
        EXPECT_FALSE(ambrel::build_outside_json(text, 2));
    }
}

TEST(PeerJson, ScanReadsOneTopLevelMemberAndCountsValues) {
    // The member is set only for a non-negative integer directly inside the outermost object; -1,
    // 2.0 and "2" leave it empty without making the scan fail. Keys are compared after their
    // escapes are decoded, and whole, so "idx" and "i" do not match. The last occurrence decides,
    // even when it clears an earlier number.
    struct Case {
        std::string text;
        std::optional<std::uint64_t> id;
        std::size_t values;
    } cases[] = {
        {R"({"id":2})", 2, 2},
        {R"({"\u0069d":3,"x":[{},[],"s"]})", 3, 6},
        {R"({"id":18446744073709551615})", 18446744073709551615u, 2},
        {R"({"id":-1})", std::nullopt, 2},
        {R"({"id":2.0})", std::nullopt, 2},
        {R"({"id":"2"})", std::nullopt, 2},
        {R"({"a":{"id":1}})", std::nullopt, 3},
        {R"([{"id":1}])", std::nullopt, 3},
        {R"({"id":1,"id":"x"})", std::nullopt, 3},
        {R"({"id":"x","id":7})", 7, 3},
        {R"({"idx":1,"i":2})", std::nullopt, 3},
    };
    for (const auto& c : cases) {
        auto scan = ambrel::scan_outside_json(c.text, "id");
        ASSERT_TRUE(scan) << c.text << ": " << scan.error();
        EXPECT_EQ(scan->member, c.id) << c.text;
        EXPECT_EQ(scan->values, c.values) << c.text;
    }
    // The two arrays, the two zeros and the empty object make five values, so a cap of 4 fails and
    // 5 is just enough.
    auto counted = ambrel::build_outside_json("[[0,0],{}]", 4);
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error(), "JSON text holds more than 4 values");
    EXPECT_TRUE(ambrel::build_outside_json("[[0,0],{}]", 5));
}

// Whatever the text holds, the reader's error names the fault and its place only.
TEST(PeerJson, ErrorsNeverQuoteTheText) {
    // A megabyte of digits can stand as a number, a string or a key, so the same filler reaches
    // each kind of message.
    const std::string big(1 << 20, '7');
    // Columns here start at 1 and name a byte, so empty text fails at column 1, where the record
    // reader says 0. Faults in a number point at its first byte, while a bad escape points at its
    // backslash: bracket, quote and filler come before it, hence size + 3. An overlong exponent is
    // refused for its length, not for its range.
    const std::pair<std::string, std::string> cases[] = {
        {"[" + big + "]", "number longer than 1024 bytes at line 1 column 2"},
        {"[1e" + big + "]", "number longer than 1024 bytes at line 1 column 2"},
        {"[0." + std::string(1021, '0') + "]", ""},  // 1024 bytes: read
        {"\n[\"" + big + "\\q\"]", "invalid escape at line 2 column " + std::to_string(big.size() + 3)},
        {"[\"" + big + "\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                                     std::to_string(big.size() + 3)},
        {"[\"" + big + "\xff\"]", "invalid unicode code point at line 1 column 3"},
        {"[\"" + big + "\"", "EOF while parsing a list at line 1 column " + std::to_string(big.size() + 4)},
        {"{\"" + big + "\" 1}", "expected `:` at line 1 column " + std::to_string(big.size() + 5)},
        {std::string(129, '[') + std::string(129, ']'), "JSON nested deeper than 128 levels"},
        {"[1e999]", "number out of range at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {"[1] [", "trailing characters at line 1 column 5"},
    };
    for (const auto& [text, error] : cases) {
        auto scan = ambrel::scan_outside_json(text, "id");
        // An empty expected error marks a text that must be read.
        if (error.empty()) {
            EXPECT_TRUE(scan) << scan.error();
            continue;
        }
        ASSERT_FALSE(scan) << error;
        EXPECT_EQ(scan.error(), error);
        // The cap of 2^30 values is far beyond these texts, so the build must meet the same fault
        // as the scan and word it alike.
        auto built = ambrel::build_outside_json(text, 1u << 30);
        ASSERT_FALSE(built) << error;
        EXPECT_EQ(built.error(), error);
    }
}
