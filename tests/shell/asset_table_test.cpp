/*
 * Checks the embedded web page from the bottom up: hash values, slot placement, table contents
 * against the files on disk, the mapping from request path to stored key, and the handling of
 * damaged compressed data. The hash and slot tests use fixed inputs, while the later ones read the
 * table compiled into the program and compare it with the directory it was built from. The tests
 * can run in any order, because the shared table is only read and damage is applied to copies.
 * Asset file names are spelled out in the expectations, so a page build that yields other names
 * needs them updated here too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "framework/asset_resolver.hpp"
#include "framework/asset_table.hpp"
#include "framework/siphash.hpp"

namespace {

using namespace ambrel::framework;
namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Binary mode prevents newline translation, which would break the byte-for-byte comparison on
// platforms that do it. A file that cannot be opened yields an empty string.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SipHash, MatchesTheReferenceVectors) {
    // Key 00..0f; the first two 128-bit SipHash-2-4 reference vectors (the
    // empty message and the message 00).
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    const SipHash128 empty = siphash128(k0, k1, "", 2, 4);
    EXPECT_EQ(empty.h1, 0xe6a825ba047f81a3ULL);
    EXPECT_EQ(empty.h2, 0x930255c71472f66dULL);
    // The explicit length 1 matters: built from the bare literal, the view would end at the NUL
    // and hash the empty message again.
    const SipHash128 one = siphash128(k0, k1, std::string_view("\0", 1), 2, 4);
    EXPECT_EQ(one.h1, 0x44af996bd8c187daULL);
    EXPECT_EQ(one.h2, 0x45fc229b11597634ULL);
    // One compression and three finalisation rounds is a different function.
    EXPECT_NE(siphash13_128(k0, k1, ""), empty);
}

TEST(PerfectHash, KnownKeyAndPairPlaceTheBuildKeysInTheirSlots) {
    // A table of five entries built with the hash key 0x69d2956471f6272c and
    // the single displacement pair (4, 0).
    const std::uint64_t key = 0x69d2956471f6272cULL;
    const DisplacementPair pair{4, 0};
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"/assets/index-CjLgqJTq.js", 0},
        {"/assets/index-IQqkm0IT.css", 1},
        {"/index.html", 2},
    };
    for (const auto& [name, slot] : cases) {
        // The final 5 is the number of slots, so the three names listed fill slots 0 to 2 of 0 to
        // 4.
        EXPECT_EQ(phf_slot(phf_hashes(name, key), pair, 5), slot) << name;
    }
}

TEST(PerfectHash, EmptyMapAnswersAbsent) {
    // With no displacement pairs and no entries, a lookup that reduced a hash by either count
    // would divide by zero, so the map has to answer before that step.
    const PhfMap<PageHashes> empty{0xe207de9eb6020399ULL, {}, {}};
    EXPECT_EQ(empty.find("/index.html"), nullptr);
    EXPECT_EQ(empty.find(""), nullptr);
}

TEST(EmbeddedTable, RoundTripsEveryFileOfTheBuildByteForByte) {
    const EmbeddedAssets assets(ambrel::ASSET_TABLE);
    const fs::path dist = AMBREL_ASSET_SOURCE_DIR;
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        // Rebuilds the table's key form: the path below the root, with forward slashes on every
        // platform and a leading slash, as in "/assets/index-IQqkm0IT.css".
        const std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
        files.insert(key);
        const auto got = assets.get(key);
        ASSERT_TRUE(got.has_value()) << key;
        EXPECT_EQ(std::string(got->begin(), got->end()), file_text(entry.path())) << key;
    }
    std::set<std::string> keys;
    for (const AssetEntry& e : assets.iterate()) {
        keys.insert(std::string(e.key));
        // Comparing addresses rather than keys proves that the lookup lands on this very entry. It
        // also exposes duplicates, which the set would hide: of two entries with one key, at most
        // one can be the address found.
        EXPECT_EQ(ambrel::ASSET_TABLE.assets.find(e.key), &e) << e.key << " is not in its own slot";
    }
    // The loop over the directory showed that no file is missing; equality also rules out table
    // entries with no file behind them.
    EXPECT_EQ(keys, files);
    EXPECT_TRUE(files.count("/index.html"));
    EXPECT_TRUE(files.count("/assets/index-CjLgqJTq.js"));
    EXPECT_TRUE(files.count("/assets/index-IQqkm0IT.css"));
    // Only the page: what the build records about itself (the list of bundled packages and
    // their licences, which goes to the package's copyright file) is not embedded.
    for (const std::string& key : files) EXPECT_NE(key.rfind("/.vite/", 0), 0u) << key;
    // The page-wide hash list applies to every page; the per-page map is empty.
    const auto hashes = assets.page_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, CspHashKind::Script);
    EXPECT_EQ(hashes[0].value.size(), 53u);
}

TEST(RequestPaths, ResolveAsTheRulesSay) {
    const EmbeddedAssets assets(ambrel::ASSET_TABLE);
    struct Case {
        const char* path;
        const char* key;
        const char* type;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},  // through the ".html" candidate
        {"/assets/index-CjLgqJTq.js", "/assets/index-CjLgqJTq.js", "text/javascript"},
        {"/assets/index%2DCjLgqJTq.js", "/assets/index-CjLgqJTq.js", "text/javascript"},
        {"/assets/index-IQqkm0IT.css", "/assets/index-IQqkm0IT.css", "text/css"},
        {"/assets/index-IQqkm0IT.css/", "/assets/index-IQqkm0IT.css", "text/css"},  // one trailing "/" dropped
        {"\\assets\\index-CjLgqJTq.js", "/assets/index-CjLgqJTq.js", "text/javascript"},
        {"//assets/./index-CjLgqJTq.js", "/assets/index-CjLgqJTq.js", "text/javascript"},
        {"/nothing-here", "/index.html", "text/html"},
        {"/assets/", "/index.html", "text/html"},
        {"/INDEX.HTML", "/index.html", "text/html"},  // keys are case-sensitive: the last candidate
        {"/assets/../index.html", "/index.html", "text/html"},  // ".." stays a component, names no key
        {"/../../etc/passwd", "/index.html", "text/html"},
        {"/%zz%2", "/index.html", "text/html"},  // broken escapes stay literal
        {"/%FF%FE", "/index.html", "text/html"},  // not UTF-8: replaced, then no key
        {"/missing.js", "/index.html", "text/html"},  // the start page is never labelled as a script
    };
    for (const Case& c : cases) {
        const auto served = serve_asset(assets, c.path);
        // Must be an assertion that stops the test, since the lines below dereference the result.
        ASSERT_TRUE(served.has_value()) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
        EXPECT_EQ(served->media_type, c.type) << c.path;
        EXPECT_FALSE(served->bytes.empty()) << c.path;
    }
}

TEST(RequestPaths, HelpersTable) {
    // An escape needs two hex digits, in either case; anything shorter or invalid is copied
    // unchanged. The last case decodes to the three UTF-8 bytes of one character.
    const std::pair<const char*, const char*> decode[] = {
        {"a%20b", "a b"}, {"%2d%2D", "--"}, {"%", "%"}, {"%4", "%4"}, {"%g0", "%g0"}, {"%E4%B8%AD", "中"},
    };
    for (const auto& [in, out] : decode) EXPECT_EQ(percent_decode(in), out) << in;

    // Empty and "." components vanish while ".." is kept: "a//b/./c" leaves a, b and c, giving
    // "/a/b/c". When nothing remains, the key is "/".
    const std::pair<const char*, const char*> keys[] = {
        {"index.html", "/index.html"}, {"a//b/./c", "/a/b/c"}, {"a\\b", "/a/b"},
        {"a/../b", "/a/../b"},         {"./", "/"},            {"", "/"},
    };
    for (const auto& [in, out] : keys) EXPECT_EQ(asset_key_of(in), out) << in;

    // A known extension decides even when the content is empty. Without one the content is
    // examined, past leading spaces or a byte order mark. The dot in "/dir.d/page" belongs to the
    // directory and so gives no extension.
    const std::tuple<const char*, const char*, const char*> types[] = {
        {"/a.svg", "", "image/svg+xml"},
        {"/a.css", "", "text/css"},
        {"/a.bin", "\x00\x01", "application/octet-stream"},
        {"/page", "  <!DOCTYPE html><p>", "text/html"},
        {"/page", "\xEF\xBB\xBF<html>", "text/html"},
        {"/dir.d/page", "plain", "application/octet-stream"},
    };
    for (const auto& [key, content, type] : types) {
        EXPECT_EQ(media_type_for(key, bytes_of(content)), type) << key;
    }
}

TEST(Brotli, DamagedStreamsGiveNoValue) {
    const AssetEntry& first = ambrel::ASSET_TABLE.assets.entries[0];
    const std::vector<std::uint8_t> good(first.data.begin(), first.data.end());
    // Control case: the intact stream must decode, otherwise the failures expected below would
    // prove nothing about the damage.
    ASSERT_TRUE(brotli_decompress(good).has_value());

    std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    std::vector<std::uint8_t> trailing = good;
    // The stream before this byte is complete, so rejecting it requires noticing unused input
    // after the end.
    trailing.push_back(0x00);
    std::vector<std::uint8_t> flipped = good;
    // Changes bytes 1, 4, 7 and so on, leaving the first intact. XOR with a nonzero value
    // guarantees that each chosen byte differs.
    for (std::size_t i = 1; i < flipped.size(); i += 3) flipped[i] ^= 0x5a;
    const std::vector<std::uint8_t> empty;
    for (const std::vector<std::uint8_t>* damaged :
         std::initializer_list<const std::vector<std::uint8_t>*>{&truncated, &trailing, &flipped, &empty}) {
        EXPECT_FALSE(brotli_decompress(*damaged).has_value());
    }
}

TEST(Brotli, DamagedEntryBehavesAsAbsent) {
    // The same table with the script's stream cut short: its key is absent and
    // a request for it falls through to the start page.
    const auto& table = ambrel::ASSET_TABLE;
    std::vector<AssetEntry> entries(table.assets.entries.begin(), table.assets.entries.end());
    // Declared outside the loop, ahead of the table and the assets object, so the shortened bytes
    // outlive everything that may refer to them.
    std::vector<std::uint8_t> cut;
    for (AssetEntry& e : entries) {
        if (e.key == "/assets/index-CjLgqJTq.js") {
            cut.assign(e.data.begin(), e.data.begin() + static_cast<long>(e.data.size() - 4));
            // Only the data changes; key and position stay, so the entry keeps its slot and the
            // failure comes from decoding, not from the lookup.
            e.data = cut;
        }
    }
    // Guards against a renamed script: with no match nothing would be cut, and the key would be
    // absent for the wrong reason.
    ASSERT_FALSE(cut.empty());
    AssetTable damaged = table;
    damaged.assets.entries = entries;
    const EmbeddedAssets assets(damaged);
    EXPECT_FALSE(assets.get("/assets/index-CjLgqJTq.js").has_value());
    const auto served = serve_asset(assets, "/assets/index-CjLgqJTq.js");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->media_type, "text/html");
}

}  // namespace
