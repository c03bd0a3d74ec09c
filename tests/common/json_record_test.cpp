/*
 * Pins down how JSON becomes typed records and how records are written back. Input arrives either
 * as an already parsed value, whose faults carry no position, or as text, whose faults end in a
 * line and column. Small helpers fold a result into "ok" or its error, so tables can compare whole
 * messages; a change of wording, of column counting or of the order in which faults are found
 * shows up here. The writer tests compare dumped text, which fixes key order and the treatment of
 * absent values.
 */
#include <gtest/gtest.h>

#include "common/json_record.hpp"
#include "common/records.hpp"

using nlohmann::json;
namespace jr = ambrel::jr;

namespace {

// The argument must be well-formed JSON, as json::parse throws otherwise; only faults of shape and
// type reach the reader.
std::string provider_error(const std::string& arg) {
    auto r = ambrel::provider_config_from_value(json::parse(arg));
    return r ? std::string("ok") : r.error();
}

// A five-field record read from a file, as a list.
const jr::Type& metadata_list() {
    // Both types are static because they are linked by address: the list points at meta, and
    // callers keep using the reference after the function returns. The field order also matters,
    // since a record may be given as an array and is then read by position.
    static const jr::Type meta{jr::Kind::Struct,
                               "ProviderMetadata",
                               {{"name", &jr::string_type()},
                                {"base_url", &jr::string_type()},
                                {"protocol", &jr::string_type()},
                                {"default_model", &jr::string_type(), jr::Presence::Optional},
                                {"user_agent", &jr::string_type()}},
                               nullptr};
    static const jr::Type list{jr::Kind::Seq, "", {}, &meta};
    return list;
}

// `unit` `n` times over.
std::string repeated(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// Reads the text as a list of records, so the columns in the expected messages count the outer
// bracket too.
std::string list_error(const std::string& text) {
    auto r = jr::read_text(metadata_list(), text);
    return r ? std::string("ok") : r.error();
}

}  // namespace

TEST(RecordFromValue, ProviderArgumentTable) {
    // The required members without braces, so that a case can append further members before
    // closing the object.
    const std::string all = R"("name":"n","base_url":"b","api_key":"k","protocol":"p","user_agent":"u")";
    // Wrong types are reported before missing fields: {"name":null} fails on the null although
    // base_url is absent as well. Unknown keys are skipped, so camel-case names end in a missing
    // base_url rather than in a complaint about baseUrl. A null is taken for default_model only,
    // both as a member and as the fifth array element. An array must have exactly six elements,
    // with one message for too few and another for too many.
    struct Case {
        std::string arg, expected;
    } cases[] = {
        {"{" + all + "}", "ok"},
        {R"({"name":"","base_url":"","api_key":"","protocol":"","default_model":"","user_agent":""})", "ok"},
        {"{" + all + R"(,"default_model":null})", "ok"},
        {"{" + all + R"(,"default_model":5})", "invalid type: integer `5`, expected a string"},
        {R"({"name":null})", "invalid type: null, expected a string"},
        {R"({"name":"n","baseUrl":"b","apiKey":"k","protocol":"p","defaultModel":"m","userAgent":"u"})",
         "missing field `base_url`"},
        {R"({"Name":"n"})", "missing field `name`"},
        {R"({"name":1,"api_key":2})", "invalid type: integer `2`, expected a string"},  // api_key sorts first
        {R"({"name":true})", "invalid type: boolean `true`, expected a string"},
        {"{}", "missing field `name`"},
        {R"({"name":"n"})", "missing field `base_url`"},
        {"null", "invalid type: null, expected struct CodexProviderConfig"},
        {R"("a\"b\\c\t\u0000\u001b")",
         R"(invalid type: string "a\"b\\c\t\0\u{1b}", expected struct CodexProviderConfig)"},
        {"-3", "invalid type: integer `-3`, expected struct CodexProviderConfig"},
        {"2.5", "invalid type: floating point `2.5`, expected struct CodexProviderConfig"},
        {"1e2", "invalid type: floating point `100.0`, expected struct CodexProviderConfig"},
        // the shortest text that reads back as the same number, exponent without padding
        {"1e-7", "invalid type: floating point `1e-7`, expected struct CodexProviderConfig"},
        {"-2.5e-300", "invalid type: floating point `-2.5e-300`, expected struct CodexProviderConfig"},
        {"1e300", "invalid type: floating point `1e300`, expected struct CodexProviderConfig"},
        {"0.1", "invalid type: floating point `0.1`, expected struct CodexProviderConfig"},
        {R"(["n","b","k","p","m","u"])", "ok"},
        {R"(["n","b","k","p",null,"u"])", "ok"},
        {R"(["n","b","k","p","m"])", "invalid length 5, expected struct CodexProviderConfig with 6 elements"},
        {R"(["n","b","k","p","m","u","x"])", "invalid length 7, expected fewer elements in array"},
        {"[]", "invalid length 0, expected struct CodexProviderConfig with 6 elements"},
        {R"(["n",2])", "invalid type: integer `2`, expected a string"},  // type before length
        {R"(["n","b","k","p","m",null])", "invalid type: null, expected a string"},
        {"{" + all + R"(,"extra":{"deep":[1,{"x":null}]},"more":3})", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(provider_error(c.arg), c.expected) << c.arg;
}

TEST(RecordFromValue, ProviderFieldsAreTakenUnchanged) {
    auto r = ambrel::provider_config_from_value(json::parse(
        R"({"name":" 中 ","base_url":"b","api_key":"k\n","protocol":"p","default_model":"","user_agent":"u"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, " 中 ");
    EXPECT_EQ(r->api_key, "k\n");
    // An empty string is a value of its own and must not turn into an absent one.
    ASSERT_TRUE(r->default_model.has_value());
    EXPECT_EQ(*r->default_model, "");
}

TEST(RecordFromText, FaultsCarryTheirPosition) {
    const std::string ok = R"({"name":"a","base_url":"b","protocol":"c","user_agent":"d"})";
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"[" + ok + "]", "ok"},
        {"  [ ]  \n", "ok"},
        {R"([{"x":{"y":[1,{}]},"name":"a","base_url":"b","protocol":"c","user_agent":"d","default_model":null}])", "ok"},
        {R"([{"name":"a","name":"b"}])", "duplicate field `name` at line 1 column 19"},
        {R"([{"name":null,"name":"b"}])", "invalid type: null, expected a string at line 1 column 13"},
        {R"([{"x":1,"x":2,"name":"a","base_url":"b","protocol":"c","user_agent":"d"}])", "ok"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"([{"name":"a","base_url":"b","protocol":"c"}])", "missing field `user_agent` at line 1 column 43"},
        {R"([["a","b","c",null,"e","f"]])", "trailing characters at line 1 column 24"},
        {R"([["a","b"]])", "invalid length 2, expected struct ProviderMetadata with 5 elements at line 1 column 10"},
        {R"([["a","b","c",null,"e"]])", "ok"},
        {R"([["a","b",null,null,"e"]])", "invalid type: null, expected a string at line 1 column 14"},
        {R"([{"name":5}])", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {"[\n  {\n    \"name\": null\n  }\n]", "invalid type: null, expected a string at line 3 column 16"},
        {"[] x", "trailing characters at line 1 column 4"},
        {R"(["a"])", "invalid type: string \"a\", expected struct ProviderMetadata at line 1 column 4"},
        // A long string is named by its first 256 bytes at most, cut on a character boundary.
        {"[\"xx" + repeated("a\u00e9", 200) + "\"]",
         "invalid type: string \"xx" + repeated("a\u00e9", 84) + "a\"\u2026 (602 bytes), expected struct ProviderMetadata at "
         "line 1 column 605"},
        {"[[]]", "invalid length 0, expected struct ProviderMetadata with 5 elements at line 1 column 3"},
        {R"([{"name" "a"}])", "expected `:` at line 1 column 10"},
        {R"([{"name":"a",}])", "trailing comma at line 1 column 14"},
        {"[" + ok + ",]", "trailing comma at line 1 column 62"},
        {R"([{"name":"a\u0"}])", "invalid escape at line 1 column 15"},
        {"[{\"name\":\"a\nb\"}]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"[" + ok, "EOF while parsing a list at line 1 column 60"},
    };
    // In the long-string case "xx" and 84 pairs of three bytes make 254, and one more "a" makes
    // 255. The next character takes two bytes and would pass 256, so the cut falls before it. The
    // whole string has 2 + 200 * 3 = 602 bytes, and with the bracket and two quotes the column is
    // 605. An array with one element too many gives "trailing characters" here, at the start of
    // the extra element, unlike the length message for a parsed value.
    for (const auto& c : cases) EXPECT_EQ(list_error(c.text), c.expected) << c.text;
}

// Objects of any content (auth.json): members in text order, a repeated key keeps
// its first place and its last value, also in an object of many members (whose
// reading time bench/json_object prints).
TEST(RecordFromText, AnyObjectKeepsFirstPlaceAndLastValue) {
    // In the first case "b" is met before "a" and again after it: it stays in front but holds the
    // later array. The same rule applies inside nested objects, where y keeps its place before x
    // with the value 3.
    const struct {
        std::string text, dumped;
    } cases[] = {
        {R"({"b":1,"a":{"y":1,"x":2,"y":3},"b":[{"k":1,"k":2}],"c":null})", R"({"b":[{"k":2}],"a":{"y":3,"x":2},"c":null})"},
        {"{}", "{}"},
    };
    for (const auto& c : cases) {
        const auto read = ambrel::jr::read_text(ambrel::jr::any_type(), c.text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->dump(), c.dumped);
    }
    std::string big = "{";
    // Each of the 100000 keys is written twice, first with i and then with i + 100000, so m4242
    // must end as 104242 and m0 as 100000.
    for (int i = 0; i < 200000; ++i) big += "\"m" + std::to_string(i % 100000) + "\":" + std::to_string(i) + ",";
    // Turns the last comma into the closing brace.
    big.back() = '}';
    const auto read = ambrel::jr::read_text(ambrel::jr::any_type(), big);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 100000u);
    EXPECT_EQ(read->begin().key(), "m0");
    EXPECT_EQ(read->front(), 100000);
    EXPECT_EQ(read->back(), 199999);
    EXPECT_EQ(read->at("m4242"), 104242);
    // A parsed value (a command argument) is taken over whole.
    const nlohmann::json value = nlohmann::json::parse(big);
    // The common parser has already merged the repeated keys, so this path receives 100000 members
    // with their last values.
    const auto from_value = ambrel::jr::read_value(ambrel::jr::any_type(), value);
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(from_value->size(), 100000u);
    EXPECT_EQ(from_value->at("m99999"), 199999);
}

TEST(RecordFromText, UpdateManifestAppliesNestedRecordsAndOptionalMaps) {
    auto m = ambrel::update_manifest_from_text(
        R"({"version":"0.4.0","downloadUrl":"https://d.example/a.exe","sha256":null,
            "downloads":{"windows-x64":{"downloadUrl":"https://d.example/b.exe"},"linux":{"downloadUrl":"x","sha256":"ab"}}})");
    ASSERT_TRUE(m) << m.error();
    // The sha256 was given as null and notes was not given at all; both read as absent.
    EXPECT_FALSE(m->sha256);
    EXPECT_FALSE(m->notes);
    ASSERT_TRUE(m->downloads);
    EXPECT_EQ(m->downloads->at("windows-x64").download_url, "https://d.example/b.exe");
    EXPECT_FALSE(m->downloads->at("windows-x64").sha256);
    EXPECT_EQ(*m->downloads->at("linux").sha256, "ab");

    auto bad = ambrel::update_manifest_from_text(R"({"version":"1","downloadUrl":"u","downloads":[]})");
    ASSERT_FALSE(bad);
    // Column 45 is the colon before the bracket: the kind of container is judged before the
    // bracket is consumed.
    EXPECT_EQ(bad.error(), "invalid type: sequence, expected a map at line 1 column 45");
    auto nested = ambrel::update_manifest_from_text(R"({"version":"1","downloadUrl":"u","downloads":{"w":{}}})");
    ASSERT_FALSE(nested);
    // The message uses the JSON name of the field, not the C++ member name, and points at the
    // closing brace of the inner record.
    EXPECT_EQ(nested.error(), "missing field `downloadUrl` at line 1 column 52");
    // a record of one field names its length in the singular
    auto empty_list = ambrel::mirror_manifest_from_text("[]");
    ASSERT_FALSE(empty_list);
    EXPECT_EQ(empty_list.error(), "invalid length 0, expected struct MirrorManifest with 1 element at line 1 column 2");
}

TEST(RecordWriters, KeepTheirOwnKeyOrder) {
    // Fields are filled by position here, so the order of declaration in the struct matters to
    // this test.
    ambrel::UpdateManifest m{"0.4.0", "https://d.example/a.exe", std::nullopt, "notes", std::nullopt};
    EXPECT_EQ(ambrel::update_manifest_to_json(m).dump(),
              R"({"version":"0.4.0","downloadUrl":"https://d.example/a.exe","sha256":null,"notes":"notes","downloads":null})");
    // An absent releaseNotes is left out of the object altogether, whereas the update manifest and
    // the progress record write null for absent values.
    ambrel::MirrorManifest mm{{{"codex", "1", "windows-x64", "u", "abc", std::nullopt},
                               {"codex", "2", "macos-arm64", "v", "def", "本地"}}};
    EXPECT_EQ(ambrel::mirror_manifest_to_json(mm).dump(),
              R"({"tools":[{"toolId":"codex","version":"1","platform":"windows-x64","packageUrl":"u","checksumSha256":"abc"},)"
              R"({"toolId":"codex","version":"2","platform":"macos-arm64","packageUrl":"v","checksumSha256":"def","releaseNotes":"本地"}]})");
    EXPECT_EQ(ambrel::codex_download_progress_to_json({"准备下载", 0, std::nullopt}).dump(),
              R"({"phase":"准备下载","downloadedBytes":0,"totalBytes":null})");
}

TEST(RecordWriters, UpdateProgressPercent) {
    // The percentage is rounded down and capped: 99 of 200 is 49.5 and gives 49, while 300 of 200
    // gives 100. An unknown or zero total has no percentage. In the last case 2^62 * 100 does not
    // fit in 64 bits, yet the answer must still be 50.
    struct Case {
        std::uint64_t downloaded;
        std::optional<std::uint64_t> total;
        std::optional<std::uint64_t> percent;
    } cases[] = {
        {0, 100, 0}, {99, 200, 49}, {200, 200, 100}, {300, 200, 100},
        {5, std::nullopt, std::nullopt}, {5, 0, std::nullopt},
        {(1ull << 62), (1ull << 63), 50},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ambrel::make_update_download_progress(c.downloaded, c.total).percent, c.percent)
            << c.downloaded;
    }
}
