// URL parsing by the WHATWG URL Standard's basic URL parser, without a base URL
// (every URL the program handles is absolute).
//
// Special schemes (http, https, ws, wss, ftp, file) are parsed in full: control
// and space stripping, tab/newline removal, "\" as "/", userinfo, host parsing
// with percent-decoding, IDNA to ASCII (ICU's UTS #46 with the flags browsers
// use: non-transitional, CheckBidi, CheckJoiners, no STD3 rules, hyphen and DNS
// length errors ignored; so full-width letters, the ideographic full stop,
// symbols and emoji map as browsers map them), IPv4 in all its number forms,
// IPv6 with compression, ports, dot segments (also "%2e" forms) and the
// percent-encode sets. Other schemes get the standard's opaque-host and
// opaque-path handling, so "C:\x\y" parses (with the scheme "c") exactly as a
// browser parses it. An ASCII domain without an "xn--" label takes the
// standard's fast path (lower-casing only).
//
// Where this differs from Node's URL: the joiner rules are ICU's, as in
// Chromium, so a zero-width non-joiner after a right-joining Arabic letter
// ("نا\u200Cمه") fails here and in Chromium while Node accepts it.
//
// A text that does not parse is a failure value carrying a short reason, never
// an exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ambrel {

struct Url {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    std::optional<std::string> host;  // serialised host: domain, IPv4, "[IPv6]" or opaque; may be ""
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::vector<std::string> path;      // segments; for an opaque path exactly one item
    bool opaque_path = false;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    bool special() const;
    bool has_host() const { return host.has_value() && !host->empty(); }
    std::string pathname() const;
    std::string href() const;
};

// Parses an absolute URL. The error text says why it does not parse.
Result<Url> parse_url(std::string_view input);

// The rule for URLs that come from the page: the text is trimmed (Unicode
// White_Space), must parse, must have the scheme http or https (the parser
// reports it in lower case, so "HTTPS:" passes) and must have a host.
enum class WebUrlVerdict {
    accepted,
    does_not_parse,
    not_http_or_no_host,
};
struct WebUrlCheck {
    WebUrlVerdict verdict;
    std::optional<Url> url;  // set when the text parsed (also when refused for its scheme/host)
    bool accepted() const { return verdict == WebUrlVerdict::accepted; }
};
WebUrlCheck check_web_url(std::string_view text);

}  // namespace ambrel
