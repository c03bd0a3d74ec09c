#include <gtest/gtest.h>

#include <cerrno>

#include "common/text.hpp"

using ambrel::trim;

TEST(Trim, RemovesExactlyTheWhiteSpaceSet) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  https://a.example/v1 \t\r\n", "https://a.example/v1"},
        {"\u3000\u00A0x\u2028\u202F", "x"},     // ideographic space, NBSP, line separator
        {"\u0085\u1680\u2000\u200Ax\u205F", "x"},  // NEL, Ogham space, en quad .. hair space
        {"\u200Bx\u200B", "\u200Bx\u200B"},     // zero-width space is no White_Space
        {"\uFEFFx", "\uFEFFx"},                 // neither is the byte-order mark
        {"\x0B\x0Cx\x1C", "x\x1C"},             // VT, FF trimmed; U+001C is no White_Space
        {"", ""},
        {" \t ", ""},
        {"a b", "a b"},
        {"\xFF x \xFF", "\xFF x \xFF"},         // invalid bytes stop the trim
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Utf8, ValidationAndLossyDecoding) {
    EXPECT_TRUE(ambrel::is_valid_utf8("中文 ok"));
    EXPECT_FALSE(ambrel::is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(ambrel::is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(ambrel::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(ambrel::is_valid_utf8("\xE4\xB8"));          // truncated
    // Each maximal ill-formed subpart becomes one U+FFFD.
    EXPECT_EQ(ambrel::utf8_lossy("a\xE4\xB8z"), "a\uFFFDz");
    EXPECT_EQ(ambrel::utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");
    EXPECT_EQ(ambrel::utf8_lossy("\xF0\x9F\x98\x80"), "\U0001F600");
}

TEST(OsErrorText, NamesTheCode) {
    EXPECT_EQ(ambrel::os_error_text(ENOENT), "No such file or directory (os error 2)");
}
