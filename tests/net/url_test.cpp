// The URL parser against a table of expected results made by Node's WHATWG URL
// (url_cases.json; regenerate with url_cases.mjs), plus the accepted-URL rule.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/url.hpp"

using ambrel::check_web_url;
using ambrel::parse_url;
using ambrel::WebUrlVerdict;

namespace {

// The path is a macro set outside this source. If the file is missing or empty, parse() throws and
// the test fails, rather than running over an empty table.
nlohmann::json load_cases() {
    std::ifstream in(AMBREL_URL_CASES);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

}  // namespace

TEST(UrlTable, MatchesNodeForEveryCase) {
    const auto cases = load_cases();
    // A lower bound keeps a table that was cut down by accident from passing with hardly any
    // cases.
    ASSERT_GE(cases.size(), 100u);
    int mismatches = 0;
    for (const auto& c : cases) {
        const std::string input = c.at("input");
        const auto parsed = parse_url(input);
        const std::string actual = parsed ? parsed->href() : "<fails: " + parsed.error() + ">";
        const std::string expected = c.at("href").is_null() ? "<fails>" : c.at("href").get<std::string>();
        // A null href marks an input that Node refuses, and then only the failure itself is
        // compared. The parser's reason appears in the message alone; FailureIsAValueWithAReason
        // checks the reasons.
        const bool same = c.at("href").is_null() ? !parsed.ok() : (parsed.ok() && actual == expected);
        if (!same) {
            ++mismatches;
            // ADD_FAILURE lets the loop go on, so one run lists every mismatch. dump() escapes
            // control characters, which would be invisible in the output otherwise.
            ADD_FAILURE() << nlohmann::json(input).dump() << "\n  expected " << expected << "\n  actual   " << actual;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(UrlParts, ComponentsOfAParsedUrl) {
    // Scheme and host are normalised, but user name and password keep their case. ".." removes "a"
    // and "%2e" counts as ".", which leaves /b/c.
    const auto url = parse_url("HTTPS://User:Pw@例子.测试:8443/a/../b/%2e/c?q=1#frag");
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "User");
    EXPECT_EQ(url->password, "Pw");
    EXPECT_EQ(url->host, "xn--fsqu00a.xn--0zwm56d");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->pathname(), "/b/c");
    EXPECT_EQ(url->query, "q=1");
    EXPECT_EQ(url->fragment, "frag");

    // 80 is the default port of http, so it is dropped as if never written. An empty path becomes
    // a single empty segment.
    const auto defaulted = parse_url("http://h:80");
    ASSERT_TRUE(defaulted.ok());
    EXPECT_FALSE(defaulted->port.has_value());
    EXPECT_EQ(defaulted->path, std::vector<std::string>{""});
}

TEST(UrlParts, FailureIsAValueWithAReason) {
    // 65536 is one past the highest port, 256 one past the highest IPv4 part, and an IPv6 address
    // may hold "::" only once.
    const struct {
        const char* input;
        const char* reason;
    } cases[] = {
        {"example.com/x", "relative URL without a base"},
        {"http://example.com:65536/", "invalid port number"},
        {"http://", "empty host"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://256.1.1.1/", "invalid IPv4 address"},
        {"http://exa mple.com/", "invalid domain character"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        ASSERT_FALSE(url.ok()) << c.input;
        EXPECT_EQ(url.error(), c.reason) << c.input;
    }
}

TEST(WebUrlRule, TrimsParsesAndNeedsHttpSchemeAndHost) {
    const struct {
        const char* input;
        WebUrlVerdict verdict;
        const char* href;  // of the accepted URL
    } cases[] = {
        {"https://example.com/x", WebUrlVerdict::accepted, "https://example.com/x"},
        {"\u3000\t HTTP://Example.COM/latest.json \u00a0\u2003", WebUrlVerdict::accepted, "http://example.com/latest.json"},
        {"http:example.com/x", WebUrlVerdict::accepted, "http://example.com/x"},
        {"https://镜像.中国/latest/win", WebUrlVerdict::accepted, "https://xn--o1q148n.xn--fiqs8s/latest/win"},
        {"", WebUrlVerdict::does_not_parse, nullptr},
        {"\u3000 \u3000", WebUrlVerdict::does_not_parse, nullptr},
        {"example.com/latest.json", WebUrlVerdict::does_not_parse, nullptr},
        {"http://", WebUrlVerdict::does_not_parse, nullptr},
        {"ftp://example.com/x", WebUrlVerdict::not_http_or_no_host, nullptr},
        {"file:///etc/passwd", WebUrlVerdict::not_http_or_no_host, nullptr},
        {"C:\\Users\\me\\codex.exe", WebUrlVerdict::not_http_or_no_host, nullptr},
        {"mailto:someone@example.com", WebUrlVerdict::not_http_or_no_host, nullptr},
    };
    for (const auto& c : cases) {
        const auto check = check_web_url(c.input);
        EXPECT_EQ(check.verdict, c.verdict) << c.input;
        EXPECT_EQ(check.accepted(), c.verdict == WebUrlVerdict::accepted) << c.input;
        // Refused inputs have no href here, and what `url` holds for them is left unchecked.
        if (c.href) {
            ASSERT_TRUE(check.url.has_value()) << c.input;
            EXPECT_EQ(check.url->href(), c.href) << c.input;
        }
    }
}
