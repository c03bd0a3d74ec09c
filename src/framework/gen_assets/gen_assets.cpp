// ambrel-gen-assets --input DIR --output FILE.cpp
//
// Build-time generator of the embedded front end: every regular file under DIR
// becomes an entry keyed "/" + its relative path, stored as one Brotli stream
// (quality 11). It then finds a hash key and displacement pairs so that every
// key has a slot of its own under the lookup of framework/asset_table.hpp
// (hash-and-displace: keys are bucketed by g, the largest buckets placed first,
// (d1, d2) searched until the bucket's slots are free), and writes the table as
// constant C++ data defining ambrel::ASSET_TABLE. The search is seeded with a
// constant, so the same input always gives the same file.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/asset_table.hpp"

namespace fs = std::filesystem;
using ambrel::framework::DisplacementPair;
using ambrel::framework::PhfHashes;

namespace {

struct Asset {
    std::string key;
    std::string raw;
    std::vector<std::uint8_t> compressed;
};

struct Layout {
    std::uint64_t hash_key = 0;
    std::vector<DisplacementPair> displacements;
    std::vector<std::size_t> slot_to_asset;
};

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::optional<Layout> try_layout(const std::vector<std::string>& keys, std::uint64_t hash_key) {
    constexpr std::size_t kLambda = 5;
    const std::size_t n = keys.size();
    if (n == 0 || n > 0xFFFFFFFFu) return std::nullopt;
    const std::size_t buckets_len = (n + kLambda - 1) / kLambda;
    std::vector<PhfHashes> hashes;
    for (const auto& k : keys) hashes.push_back(ambrel::framework::phf_hashes(k, hash_key));

    std::vector<std::vector<std::size_t>> buckets(buckets_len);
    for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_len].push_back(i);
    std::vector<std::size_t> order(buckets_len);
    for (std::size_t i = 0; i < buckets_len; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    Layout layout;
    layout.hash_key = hash_key;
    layout.displacements.assign(buckets_len, DisplacementPair{0, 0});
    std::vector<std::optional<std::size_t>> slots(n);
    const auto table_len = static_cast<std::uint32_t>(n);
    for (std::size_t b : order) {
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < table_len && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < table_len && !placed; ++d2) {
                std::vector<std::uint32_t> taken;
                bool ok = true;
                for (std::size_t i : buckets[b]) {
                    const std::uint32_t slot = ambrel::framework::phf_slot(hashes[i], {d1, d2}, table_len);
                    if (slots[slot] || std::find(taken.begin(), taken.end(), slot) != taken.end()) {
                        ok = false;
                        break;
                    }
                    taken.push_back(slot);
                }
                if (!ok) continue;
                for (std::size_t j = 0; j < buckets[b].size(); ++j) slots[taken[j]] = buckets[b][j];
                layout.displacements[b] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    for (const auto& s : slots) layout.slot_to_asset.push_back(*s);
    return layout;
}

Layout find_layout(const std::vector<std::string>& keys, std::uint64_t& seed) {
    for (;;) {
        if (auto layout = try_layout(keys, splitmix64(seed))) return *layout;
    }
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (!in && !in.eof()) throw std::runtime_error("cannot read " + path.string());
    return buffer.str();
}

std::vector<std::uint8_t> brotli(const std::string& raw, bool text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 1024);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const std::uint8_t*>(raw.data()), &size, out.data())) {
        throw std::runtime_error("Brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string csp_sha256(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string cpp_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

void write_bytes(std::ostream& out, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << (i % 20 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[i]) << ',';
    }
    out << '\n';
}

bool is_text(const std::string& key) {
    for (const char* ext : {".html", ".js", ".css", ".svg", ".json", ".txt", ".mjs"}) {
        if (key.ends_with(ext)) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path input, output;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--input") input = argv[i + 1];
        else if (flag == "--output") output = argv[i + 1];
    }
    if (input.empty() || output.empty()) {
        std::cerr << "usage: ambrel-gen-assets --input DIR --output FILE.cpp\n";
        return 2;
    }
    try {
        std::vector<Asset> assets;
        for (const auto& entry : fs::recursive_directory_iterator(input)) {
            if (!entry.is_regular_file()) continue;
            Asset a;
            a.key = "/" + fs::relative(entry.path(), input).generic_string();
            a.raw = read_all(entry.path());
            assets.push_back(std::move(a));
        }
        std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });
        if (assets.empty()) throw std::runtime_error("no files under " + input.string());
        if (std::none_of(assets.begin(), assets.end(), [](const Asset& a) { return a.key == "/index.html"; })) {
            throw std::runtime_error("the front end has no /index.html");
        }
        for (Asset& a : assets) a.compressed = brotli(a.raw, is_text(a.key));

        std::vector<std::string> keys;
        for (const Asset& a : assets) keys.push_back(a.key);
        std::uint64_t seed = 0x616d6272656c0001ULL;
        const Layout layout = find_layout(keys, seed);
        const std::uint64_t page_map_key = splitmix64(seed);

        // The page-wide script hash names the entry script; inert without a policy.
        std::string script_hash;
        for (const Asset& a : assets) {
            if (a.key.starts_with("/assets/") && a.key.ends_with(".js")) {
                script_hash = csp_sha256(a.raw);
                break;
            }
        }

        std::ostringstream out;
        out << "// Generated by ambrel-gen-assets from the built front end. Do not edit.\n"
            << "#include \"framework/asset_table.hpp\"\n\nnamespace {\n\n"
            << "using namespace ambrel::framework;\n\n";
        for (std::size_t slot = 0; slot < layout.slot_to_asset.size(); ++slot) {
            const Asset& a = assets[layout.slot_to_asset[slot]];
            out << "// " << a.key << ": " << a.raw.size() << " bytes, stored " << a.compressed.size() << "\n"
                << "constexpr std::uint8_t kAsset" << slot << "[] = {";
            write_bytes(out, a.compressed);
            out << "};\n\n";
        }
        out << "constexpr AssetEntry kEntries[] = {\n";
        for (std::size_t slot = 0; slot < layout.slot_to_asset.size(); ++slot) {
            const Asset& a = assets[layout.slot_to_asset[slot]];
            out << "    {" << cpp_string(a.key) << ", kAsset" << slot << "},\n";
        }
        out << "};\n\nconstexpr DisplacementPair kDisplacements[] = {\n";
        for (const auto& d : layout.displacements) out << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
        out << "};\n\n";
        if (!script_hash.empty()) {
            out << "constexpr CspHash kGlobalHashes[] = {{CspHashKind::Script, " << cpp_string(script_hash)
                << "}};\n\n";
        }
        out << "}  // namespace\n\nnamespace ambrel {\n\n"
            << "const framework::AssetTable ASSET_TABLE{\n"
            << "    {0x" << std::hex << layout.hash_key << std::dec << "ULL, kDisplacements, kEntries},\n"
            << "    " << (script_hash.empty() ? "{}" : "kGlobalHashes") << ",\n"
            << "    {0x" << std::hex << page_map_key << std::dec << "ULL, {}, {}},\n"
            << "};\n\n}  // namespace ambrel\n";

        fs::create_directories(output.parent_path());
        const fs::path temp = output.string() + ".tmp";
        {
            std::ofstream file(temp, std::ios::binary | std::ios::trunc);
            file << out.str();
            if (!file) throw std::runtime_error("cannot write " + temp.string());
        }
        fs::rename(temp, output);
    } catch (const std::exception& e) {
        std::cerr << "ambrel-gen-assets: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
