// Text helpers shared by every subsystem: trimming by the Unicode White_Space
// set, UTF-8 validation and lossy decoding, and the operating-system error text.
#pragma once

#include <string>
#include <string_view>

namespace ambrel {

// Removes from both ends the code points with the Unicode White_Space property:
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. Bytes that are not valid UTF-8 are never trimmed.
std::string_view trim(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal ill-formed subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes the one code point at `bytes[at]` into `cp` and gives its length; 0
// where no well-formed sequence starts there, `ill_formed` then holding the
// length of the maximal ill-formed subsequence (at least 1).
std::size_t decode_utf8(std::string_view bytes, std::size_t at, char32_t& cp, std::size_t& ill_formed);

// Appends the UTF-8 form of one code point (at most U+10FFFF; the caller has
// already refused surrogates where they matter).
void append_utf8(std::string& out, char32_t cp);

// ASCII-only case-insensitive helpers.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_iends_with(std::string_view text, std::string_view suffix);

// strerror(errnum) followed by " (os error N)".
std::string os_error_text(int errnum);

}  // namespace ambrel
