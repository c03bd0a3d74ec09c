/*
 * Computes a keyed 128-bit hash through OpenSSL's MAC interface. Each call packs the two key
 * halves into bytes, runs a fresh context through init, update and final, and unpacks the result;
 * only the fetched algorithm object is shared between calls. An OpenSSL failure aborts the
 * process, so callers have no error to handle.
 */
#include "framework/siphash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdlib>
#include <cstdio>

namespace ambrel::framework {

namespace {

// Shifting instead of copying memory makes the byte order independent of the machine: 0x0102 is
// stored as 02 01 and six zero bytes.
void put_le(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in) {
    std::uint64_t v = 0;
    // Starts at the last byte, the most significant one, so this exactly reverses put_le.
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

[[noreturn]] void openssl_broken(const char* what) {
    std::fprintf(stderr, "SipHash is not available from OpenSSL: %s\n", what);
    std::abort();
}

EVP_MAC* siphash_mac() {
    // Fetched once; the MAC object is immutable and may be shared by threads.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (mac == nullptr) openssl_broken("EVP_MAC_fetch");
    return mac;
}

}  // namespace

SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data, unsigned c_rounds,
                      unsigned d_rounds) {
    std::array<std::uint8_t, 16> key{};
    put_le(key.data(), k0);
    put_le(key.data() + 8, k1);

    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(siphash_mac());
    if (ctx == nullptr) openssl_broken("EVP_MAC_CTX_new");
    unsigned size = 16;
    // The parameters hold pointers to `size`, `c_rounds` and `d_rounds`, so these must stay alive
    // until EVP_MAC_init has read them.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    std::array<std::uint8_t, 16> out{};
    std::size_t out_len = 0;
    if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(ctx, out.data(), &out_len, out.size()) != 1 || out_len != 16) {
        EVP_MAC_CTX_free(ctx);
        openssl_broken("EVP_MAC_init/update/final");
    }
    EVP_MAC_CTX_free(ctx);
    return SipHash128{get_le(out.data()), get_le(out.data() + 8)};
}

}  // namespace ambrel::framework
