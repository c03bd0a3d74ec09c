// SipHash with a chosen number of compression and finalisation rounds and the
// 128-bit output, computed by OpenSSL's SIPHASH MAC.
#pragma once

#include <cstdint>
#include <string_view>

namespace ambrel::framework {

struct SipHash128 {
    std::uint64_t h1 = 0;  // first eight output bytes, little-endian
    std::uint64_t h2 = 0;  // last eight output bytes, little-endian
    bool operator==(const SipHash128&) const = default;
};

// SipHash-c-d over `data` with the 128-bit key k0 || k1 (each little-endian).
SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data, unsigned c_rounds,
                      unsigned d_rounds);

inline SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    return siphash128(k0, k1, data, 1, 3);
}

}  // namespace ambrel::framework
