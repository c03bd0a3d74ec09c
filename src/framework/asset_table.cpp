/*
 * Finds embedded files in the generated perfect-hash table and unpacks them. PhfMap::find calls
 * phf_hashes and then phf_slot to reach a single candidate entry, and EmbeddedAssets::get feeds
 * that entry's data to brotli_decompress. The hash arithmetic has to agree with the one that laid
 * out the table, or stored keys are no longer found.
 */
#include "framework/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "framework/siphash.hpp"

namespace ambrel::framework {

PhfHashes phf_hashes(std::string_view key, std::uint64_t hash_key) {
    const SipHash128 h = siphash13_128(0, hash_key, key);
    return PhfHashes{static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                     static_cast<std::uint32_t>(h.h2)};
}

// entries must not be 0; PhfMap::find returns before hashing when the table is empty. With d1 = 2,
// d2 = 3, f1 = 5, f2 = 4 and 10 entries, mixed is 3 + 10 + 4 = 17 and the slot is 7.
std::uint32_t phf_slot(const PhfHashes& hashes, DisplacementPair pair, std::uint32_t entries) {
    // Unsigned 32-bit arithmetic wraps, which is the intended modulo 2^32.
    const std::uint32_t mixed = pair.d2 + hashes.f1 * pair.d1 + hashes.f2;
    return mixed % entries;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
    constexpr std::size_t kWindow = 4096;
    // The deleter frees the decoder on every return path below.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;

    std::vector<std::uint8_t> out;
    out.reserve(stream.size());
    std::uint8_t window[kWindow];
    std::size_t offset = 0;
    std::size_t avail_in = 0;
    const std::uint8_t* next_in = nullptr;
    for (;;) {
        // Refills only once the decoder has used up the previous piece; until then next_in and
        // avail_in carry its position from call to call.
        if (avail_in == 0 && offset < stream.size()) {
            next_in = stream.data() + offset;
            avail_in = std::min(kWindow, stream.size() - offset);
            offset += avail_in;
        }
        std::size_t avail_out = kWindow;
        std::uint8_t* next_out = window;
        const BrotliDecoderResult r =
            BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // Appended before the result is examined, since the call that ends the stream can also
        // deliver its last bytes.
        out.insert(out.end(), window, next_out);
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the entry is not one clean stream.
                if (avail_in != 0 || offset != stream.size()) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                if (offset >= stream.size() && avail_in == 0) return std::nullopt;  // truncated
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view key) const {
    const AssetEntry* entry = table_.assets.find(key);
    if (entry == nullptr) return std::nullopt;
    return brotli_decompress(entry->data);
}

// The global hashes come first, then the page's own; an unknown page gets the global ones alone.
std::vector<CspHash> EmbeddedAssets::page_hashes(std::string_view page_key) const {
    std::vector<CspHash> out(table_.global_hashes.begin(), table_.global_hashes.end());
    if (const PageHashes* page = table_.page_hashes.find(page_key)) {
        out.insert(out.end(), page->hashes.begin(), page->hashes.end());
    }
    return out;
}

}  // namespace ambrel::framework
