/*
 * Turns the text of an absolute URL into normalised parts and joins such parts back into text. The
 * input is decoded to code points, and one loop feeds them to a state machine that fills a Url
 * from left to right. Host text goes through parse_host, which reads it as IPv6, as an opaque
 * host, as a domain or as IPv4. User info, path, query and fragment are percent-encoded as they
 * are stored, so href() and pathname() only join strings. There is no base URL, so relative text
 * fails, and the first error ends the parse. The ICU handle is all that is kept between calls.
 */
#include "common/url.hpp"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/text.hpp"

namespace ambrel {
namespace {

// Lies above the last Unicode code point, so no decoded character can equal it, and the character
// class tests below are false for it. in_set() would answer true, so callers must rule it out
// before they encode.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---------------------------------------------------------------- UTF-8 helpers

std::u32string decode_utf8(std::string_view bytes) {
    // Invalid sequences become U+FFFD first, so the decoder below only sees valid UTF-8.
    const std::string text = utf8_lossy(bytes);
    std::u32string out;
    // Enough in one go: a code point takes at least one byte, so there are never more code points
    // than bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t cp;
        int len;
        if (b < 0x80) { cp = b; len = 1; }
        else if (b < 0xE0) { cp = b & 0x1F; len = 2; }
        else if (b < 0xF0) { cp = b & 0x0F; len = 3; }
        else { cp = b & 0x07; len = 4; }
        // Each continuation byte adds six bits. C3 A9 starts as 3, then 3 * 64 + 0x29 gives
        // U+00E9. Reading text[i + k] without a bounds check relies on the text being valid UTF-8.
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string to_utf8(const std::u32string& cps) {
    std::string out;
    for (char32_t c : cps) append_utf8(out, c);
    return out;
}

// ---------------------------------------------------------------- character classes

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// ASCII letters only; other characters pass unchanged, and their case folding in domains is left
// to IDNA.
char32_t lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// The caller must have checked is_hex(c): other input gives a meaningless number, not an error.
// 'F' becomes 'f' and gives 15.
int hex_value(char32_t c) {
    if (is_digit(c)) return static_cast<int>(c - '0');
    return static_cast<int>(lower(c) - 'a' + 10);
}

// '%' is not in this list, because an opaque host may carry escapes. A domain has been
// percent-decoded by the time it is checked, so forbidden_domain_cp refuses '%' as well.
bool forbidden_host_cp(char32_t c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
bool forbidden_domain_cp(char32_t c) {
    return forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Percent-encode sets.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Tells whether c must be escaped in the given part of a URL. The sets for query, path and
// userinfo grow from one another, while fragment stands apart: it has '`' but not '#'. '%' is in
// no set, so escapes already in the input are kept and not encoded twice.
bool in_set(char32_t c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;  // C0 control percent-encode set
    if (set == EncodeSet::c0) return false;
    const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    if (set == EncodeSet::fragment) return fragment;
    const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    if (set == EncodeSet::query) return query;
    // A single quote is escaped in the queries of special schemes only.
    if (set == EncodeSet::special_query) return query || c == '\'';
    const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
    if (set == EncodeSet::path) return path;
    return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';  // userinfo
}

// Appends c to out, as it is or as one %XX for each of its UTF-8 bytes: U+00E9 becomes "%C3%A9".
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!in_set(c, set)) {
        // The cast loses nothing: what is in no set lies between 0x20 and 0x7E.
        out.push_back(static_cast<char>(c));
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    // Bytes are taken as unsigned, since a negative char would make b >> 4 a negative index into
    // kHex.
    for (unsigned char b : bytes) {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
}

// Decodes once, from left to right: "%2541" gives "%41", not "A". A '%' without two hex digits
// after it is kept as text, so this cannot fail, but the result may be invalid UTF-8.
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) &&
            is_hex(static_cast<unsigned char>(in[i + 2]))) {
            out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                            hex_value(static_cast<unsigned char>(in[i + 2]))));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// ---------------------------------------------------------------- schemes

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    // These numbers serve to drop a port that says nothing new. "file" has none, though
    // is_special_scheme counts it as special.
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// ---------------------------------------------------------------- IPv4

// The IPv4 number parser: decimal, "0x" hexadecimal or leading-zero octal. Values
// beyond 2^32 saturate (they fail the range checks all the same).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // The prefix decides the radix: "0x1F" is 31, "010" is 8, and a lone "0" stays decimal because
    // it is shorter than two characters.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // Only a bare "0x" gets here empty, and it counts as zero. Empty input was refused above.
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(static_cast<unsigned char>(c))) d = hex_value(static_cast<unsigned char>(c));
        else if (radix == 10 && is_digit(static_cast<unsigned char>(c))) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else return std::nullopt;
        value = value * radix + d;
        // Capping after each digit keeps the next step far from overflow, since 2^40 * 16 + 15
        // fits easily in 64 bits. The cap is still above 2^32, the largest limit parse_ipv4
        // compares with.
        if (value > (1ULL << 40)) value = 1ULL << 40;  // saturate
    }
    return value;
}

// Returns at least one part, so callers may use back() unchecked: "" gives one empty part and "a."
// gives "a" and "". The parts are views into s and must not outlive its text.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts.
bool ends_in_a_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Digits alone are enough, even where they are no valid number. "a.09" is thus sent to
    // parse_ipv4, which refuses it, as 9 is no octal digit, and it does not pass as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers, of which the last fills all the bytes that remain, and returns four
// decimal bytes. An empty part in the middle, as in "1..2", fails in parse_ipv4_number.
Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    // With k numbers the last one covers 5 - k bytes. "192.168.257" has three, so the limit is 1
    // << 16, and 257 fills two bytes: 192.168.1.1. Four numbers give a limit of 256, one number
    // gives 2^32.
    const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    // The numbers before the last take one byte each from the top: "127.1" is 1 + (127 << 24),
    // which is 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out.push_back('.');
    }
    return out;
}

// ---------------------------------------------------------------- IPv6

Result<std::string> parse_ipv6(const std::u32string& input) {
    // Must start as zeros: the pieces that "::" skips are never written, and the dotted IPv4
    // branch builds on the value already there.
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : kEof; };
    const auto bad = [] { return fail("invalid IPv6 address"); };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad();
        p += 2;
        // compress is the index just after the "::" gap. The increment leaves one piece zero, so
        // "::" stands for at least one piece.
        compress = ++piece_index;
    }
    while (at(p) != kEof) {
        // Input is left although all eight pieces are filled. This check also keeps the writes
        // below inside the array.
        if (piece_index == 8) return bad();
        if (at(p) == ':') {
            // A second "::" would leave the size of both gaps open, so it is refused.
            if (compress != -1) return bad();
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad();
            p -= length;
            // A dotted address fills two pieces, so at index 7 there is no room for it.
            if (piece_index > 6) return bad();
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return bad();
                }
                if (!is_digit(at(p))) return bad();
                while (is_digit(at(p))) {
                    const int number = static_cast<int>(at(p) - '0');
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return bad();
                    else ipv4_piece = ipv4_piece * 10 + number;
                    // Checked after each digit, so a long run of digits ends before the number can
                    // overflow.
                    if (ipv4_piece > 255) return bad();
                    ++p;
                }
                // Two bytes share a piece: 1 and then 2 give 0x0102. The index moves on after the
                // second and the fourth number.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return bad();
            // The dotted part runs to the end of the input, so there is no further piece to read,
            // and both of its pieces are already stored.
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single ':' must have something after it, so "1:" fails. In "1::" the second ':' is
            // taken as the gap on the next round.
            if (at(p) == kEof) return bad();
        } else if (at(p) != kEof) {
            return bad();
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress != -1) {
        // This many pieces follow the gap; they are swapped to the end, last one first. For "::1",
        // compress is 1 and piece_index 2, so one swap moves address[1] to address[7] and leaves
        // zero behind.
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return bad();
    }

    // Serialise: the first longest run of two or more zero pieces becomes "::".
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // The strict comparison keeps the first of equally long runs, and as best_len starts at 1,
        // a lone zero piece is written as "0".
        if (j - i > best_len) { best_start = i; best_len = j - i; }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // After the first piece a ':' has already been written behind the previous one, so one
            // more makes "::". 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        unsigned v = address[i];
        // A do-while, so that a zero piece still gives one digit.
        do { piece.insert(piece.begin(), kHex[v & 0xF]); v >>= 4; } while (v);
        out += piece;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---------------------------------------------------------------- domains

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// UTS #46 ToASCII with the flags browsers use for URL hosts: non-transitional,
// CheckBidi and CheckJoiners on, no STD3 rules, and the hyphen and DNS length
// checks off (their errors are reported by ICU and ignored here).
Result<std::string> uts46_to_ascii(const std::string& domain) {
    // Opened on the first call and shared by later ones. It is never closed, and a failure to open
    // it is remembered too, so each later call fails in the same way.
    static UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* handle = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
        return U_SUCCESS(status) ? handle : nullptr;
    }();
    if (idna == nullptr) return fail("invalid international domain name: IDNA unavailable");
    if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return fail("invalid international domain name: too long");

    std::string out(domain.size() * 4 + 64, '\0');
    for (;;) {
        // Must be reset for each try: ICU functions do nothing when they are handed a status that
        // already holds a failure.
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the length it needs, so the next round has room, with one
            // byte more for the ending NUL.
            out.resize(static_cast<std::size_t>(length) + 1);
            continue;
        }
        if (U_FAILURE(status)) return fail(std::string("invalid international domain name: ") + u_errorName(status));
        constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        // ICU reports faults of the name in info.errors while status still says success, so both
        // have to be checked.
        if ((info.errors & ~kIgnored) != 0) return fail("invalid international domain name");
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
}

// Returns the domain in lower-case ASCII or fails. The ICU path is also taken for ASCII names with
// an "xn--" label, as such a label has to be checked and not just lower-cased.
Result<std::string> domain_to_ascii(const std::string& domain) {
    // An ASCII domain without a label that starts with "xn--" only needs lower-casing.
    bool needs_idna = !is_ascii(domain);
    if (!needs_idna) {
        for (auto label : split_dots(domain))
            if (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--") needs_idna = true;
    }
    std::string result;
    if (needs_idna) {
        auto converted = uts46_to_ascii(domain);
        if (!converted) return converted;
        result = std::move(*converted);
    } else {
        result = ascii_lower(domain);
    }
    // Tested after the conversion, since ICU may map a domain to nothing and its error for empty
    // labels is ignored.
    if (result.empty()) return fail("empty host");
    // Also done on the result, because decoding can bring in delimiters: "a%2Fb" arrives here as
    // "a/b" and is refused.
    for (char c : result)
        if (forbidden_domain_cp(static_cast<unsigned char>(c))) return fail("invalid domain character");
    return result;
}

// The host of a non-special scheme: neither decoded nor lower-cased, and only controls and
// non-ASCII are escaped. Empty input gives an empty host, not an error.
Result<std::string> parse_opaque_host(const std::u32string& input) {
    std::string out;
    for (char32_t c : input) {
        if (forbidden_host_cp(c)) return fail("invalid host character");
        percent_encode(out, c, EncodeSet::c0);
    }
    return out;
}

// The order matters: brackets mean IPv6 for each kind of scheme, and opaque hosts leave before any
// decoding. The IPv4 test comes last, on the ASCII form, so that escaped digits count too: "%31.1"
// is read as 1.0.0.1.
Result<std::string> parse_host(const std::u32string& input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return fail("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (opaque) return parse_opaque_host(input);
    // Decoded bytes need not be UTF-8, so they are repaired before the domain code sees them.
    const std::string domain = utf8_lossy(percent_decode(to_utf8(input)));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ---------------------------------------------------------------- path helpers

bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
// Escaped dots count as dots, in upper or lower case, so "%2E%2e" climbs a folder just as ".."
// does.
bool is_double_dot(std::string_view s) {
    const std::string l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

enum class State {
    scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes, path_or_authority,
    authority, host, port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::pathname() const {
    // An opaque path is one string kept in path[0], with no '/' put before it.
    if (opaque_path) return path.empty() ? std::string() : path.front();
    std::string out;
    for (const auto& segment : path) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out.push_back('@');
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
        out += "/.";
    }
    out += pathname();
    // A query that is present but empty keeps its "?", unlike one that is absent. The fragment
    // below follows the same rule.
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Runs the state machine over the code points. A state that meets a character meant for the next
// one steps p back, so that the loop's increment brings the same character again. buffer holds the
// text of the part being read, and a state that finishes a part clears it, except where a drive
// letter is handed to the path.
Result<Url> parse_url(std::string_view raw) {
    std::u32string input = decode_utf8(raw);
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    std::size_t b = 0, e = input.size();
    while (b < e && input[b] <= 0x20) ++b;
    while (e > b && input[e - 1] <= 0x20) --e;
    input = input.substr(b, e - b);
    std::erase_if(input, [](char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; });

    Url url;
    State state = State::scheme_start;
    std::u32string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

    const auto n = static_cast<std::ptrdiff_t>(input.size());
    // Goes one step past the end, so that each state sees kEof and can close its part. p is signed
    // because states move it backwards.
    for (std::ptrdiff_t p = 0; p <= n; ++p) {
        const char32_t c = p < n ? input[p] : kEof;
        const auto remaining_starts = [&](char32_t x) { return p + 1 < n && input[p + 1] == x; };
        // Taken before the switch, so it does not yet know a scheme set in this same step. That is
        // why the scheme state calls url.special() again.
        const bool special = url.special();

        switch (state) {
            case State::scheme_start:
                if (is_alpha(c)) {
                    buffer.push_back(lower(c));
                    state = State::scheme;
                } else {
                    return fail("relative URL without a base");
                }
                break;

            case State::scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(lower(c));
                } else if (c == ':') {
                    url.scheme = to_utf8(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::file;
                    } else if (url.special()) {
                        state = State::special_authority_slashes;
                    } else if (remaining_starts('/')) {
                        state = State::path_or_authority;
                        // Skips the '/' just seen; the next state then looks at the character
                        // after it, where a second '/' means an authority.
                        ++p;
                    } else {
                        url.opaque_path = true;
                        // The opaque path state appends to path.front(), so the one segment must
                        // exist before that state begins.
                        url.path.assign(1, std::string());
                        state = State::opaque_path;
                    }
                } else {
                    return fail("relative URL without a base");
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && remaining_starts('/')) ++p;
                else --p;
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // An earlier '@' turned out to belong to the user info, so it is put back in
                    // escaped form: "a@b@h" gives the user name "a%40b" and the host h.
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t cp : buffer) {
                        // The first ':' parts the name from the password, and later ones are data:
                        // "u:p:q@h" has the password "p%3Aq". The flag outlives this loop, so text
                        // before a second '@' still goes to the password.
                        if (cp == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? url.password : url.username, cp, EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail("invalid credentials");
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::host:
                // Inside brackets a ':' belongs to the IPv6 address; only outside does it start a
                // port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail("empty host");
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::move(host).take_error();
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    // The delimiter is left for path_start, which has to see whether a path, a
                    // query or a fragment follows.
                    --p;
                    if (special && buffer.empty()) return fail("empty host");
                    {
                        // A non-special URL with "//" and nothing after it has an empty host.
                        auto host = parse_host(buffer, !special);
                        if (!host) return std::move(host).take_error();
                        url.host = std::move(*host);
                    }
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(c);
                }
                break;

            case State::port:
                if (is_digit(c)) {
                    buffer.push_back(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            // Tested after each digit, so port cannot overflow, however many
                            // digits there are.
                            if (port > 65535) return fail("invalid port number");
                        }
                        if (default_port(url.scheme) == port) url.port.reset();
                        else url.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return fail("invalid port number");
                }
                break;

            case State::file:
                // Set before the slashes are counted, so "file:x" and "file:/x" also have an empty
                // host and are written with "//".
                url.host = std::string();
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    const std::string text = to_utf8(buffer);
                    // The buffer is kept on purpose: the path state takes the drive letter in it
                    // as its first segment. Clearing it here would lose the "C:".
                    if (is_windows_drive_letter(text)) {
                        // "file://C:/x" is a path, not a host.
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host = std::string();
                        state = State::path_start;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return std::move(host).take_error();
                        // "localhost" means the same as no host, so both are stored as an empty
                        // one.
                        url.host = *host == "localhost" ? std::string() : std::move(*host);
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::path_start:
                if (special) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                } else if (c != kEof) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;

            case State::path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const std::string segment = to_utf8(buffer);
                    const bool slash = c == '/' || (special && c == '\\');
                    if (is_double_dot(segment)) {
                        shorten_path(url);
                        // A dot segment at the end leaves an empty one behind, which keeps the
                        // final slash: "/a/b/.." becomes "/a/". With a slash after it, the next
                        // segment takes that place, so "/a/b/../c" becomes "/a/c".
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(segment)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        std::string item = segment;
                        // Only the first segment of a file path can be a drive; "C|" is stored as
                        // "C:", the form shorten_path looks for.
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(item)) item[1] = ':';
                        url.path.push_back(std::move(item));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    }
                } else {
                    std::string encoded;
                    // Encoded before it is buffered, so the buffer holds ASCII only and one entry
                    // for each byte is enough. Escapes from the input pass unchanged, which lets
                    // the dot tests above see "%2e".
                    percent_encode(encoded, c, EncodeSet::path);
                    for (unsigned char ch : encoded) buffer.push_back(ch);
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    url.query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                } else if (c != kEof) {
                    percent_encode(url.path.front(), c, EncodeSet::c0);
                }
                break;

            case State::query:
                if (c == '#' || c == kEof) {
                    // Encoded only when the query ends; a '?' inside it is no delimiter and stays
                    // as it is.
                    for (char32_t cp : buffer)
                        percent_encode(*url.query, cp, special ? EncodeSet::special_query : EncodeSet::query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::fragment:
                // Nothing ends a fragment but the end of input, so a further '#' is added
                // unchanged.
                if (c != kEof) percent_encode(*url.fragment, c, EncodeSet::fragment);
                break;
        }
    }
    // A scheme without ":" never reaches another state.
    if (state == State::scheme_start || state == State::scheme) return fail("relative URL without a base");
    return url;
}

WebUrlCheck check_web_url(std::string_view text) {
    auto parsed = parse_url(trim(text));
    if (!parsed) return {WebUrlVerdict::does_not_parse, std::nullopt};
    Url url = std::move(*parsed);
    // Worked out before the return, which moves url away.
    const bool ok = (url.scheme == "http" || url.scheme == "https") && url.has_host();
    return {ok ? WebUrlVerdict::accepted : WebUrlVerdict::not_http_or_no_host, std::move(url)};
}

}  // namespace ambrel
