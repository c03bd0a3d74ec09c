// The embedded front end: Brotli-compressed files in a perfect-hash table that
// the build generates (see gen_assets/), its lookup and the asset interface the
// web view's request handler reads from.
//
// Lookup: the key's UTF-8 bytes are hashed with SipHash-1-3 (128-bit output,
// k0 = 0, k1 = the map's hash key). g = upper 32 bits of h1, f1 = lower 32 bits
// of h1, f2 = lower 32 bits of h2; the displacement pair (d1, d2) at index
// g % pairs gives slot = (d2 + f1 * d1 + f2) mod 2^32 mod entries. The entry in
// that slot answers only when its key is byte-for-byte the wanted key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ambrel::framework {

struct DisplacementPair {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

struct PhfHashes {
    std::uint32_t g = 0;
    std::uint32_t f1 = 0;
    std::uint32_t f2 = 0;
};

PhfHashes phf_hashes(std::string_view key, std::uint64_t hash_key);
std::uint32_t phf_slot(const PhfHashes& hashes, DisplacementPair pair, std::uint32_t entries);

// A perfect-hash map over constant entries; Entry has a `key` member.
template <class Entry>
struct PhfMap {
    std::uint64_t hash_key = 0;
    std::span<const DisplacementPair> displacements;
    std::span<const Entry> entries;

    const Entry* find(std::string_view key) const {
        if (displacements.empty() || entries.empty()) return nullptr;  // no hashing at all
        const PhfHashes h = phf_hashes(key, hash_key);
        const DisplacementPair pair = displacements[h.g % displacements.size()];
        const Entry& entry = entries[phf_slot(h, pair, static_cast<std::uint32_t>(entries.size()))];
        return entry.key == key ? &entry : nullptr;
    }
};

struct AssetEntry {
    std::string_view key;                 // "/index.html", "/assets/…"
    std::span<const std::uint8_t> data;  // one Brotli stream
};

enum class CspHashKind { Script, Style };

// A content-security-policy source hash, "'sha256-<base64>'". Inert while no
// policy is configured (this program configures none).
struct CspHash {
    CspHashKind kind = CspHashKind::Script;
    std::string_view value;
};

struct PageHashes {
    std::string_view key;
    std::span<const CspHash> hashes;
};

struct AssetTable {
    PhfMap<AssetEntry> assets;
    std::span<const CspHash> global_hashes;
    PhfMap<PageHashes> page_hashes;
};

// Decompresses one whole Brotli stream through 4,096-byte input and output
// windows into a buffer whose first capacity is the stored size. A stream that
// is damaged or truncated gives no value.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

// The asset interface over the table. Nothing is cached: every get decompresses
// again, and the table is never written, so any thread may call it.
class EmbeddedAssets {
public:
    explicit EmbeddedAssets(AssetTable table) : table_(table) {}

    void setup() const {}
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
    // Every entry in slot order as key and stored (compressed) bytes.
    std::span<const AssetEntry> iterate() const { return table_.assets.entries; }
    std::vector<CspHash> page_hashes(std::string_view page_key) const;

private:
    AssetTable table_;
};

}  // namespace ambrel::framework

namespace ambrel {
// The generated table of the built front end (asset_table.cpp in the build folder).
extern const framework::AssetTable ASSET_TABLE;
}  // namespace ambrel
