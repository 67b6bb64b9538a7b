// The table's hash against OpenSSL's SipHash with one compression and three finalization
// rounds and a 16-byte result.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string>

#include "pavrin/shell/siphash.h"

namespace {

std::array<unsigned char, 16> openssl_siphash13(const unsigned char key[16],
                                                const std::string& data) {
  std::array<unsigned char, 16> out{};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned int c = 1, d = 3;
  size_t size = 16;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d),
      OSSL_PARAM_construct_end(),
  };
  size_t n = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key, 16, params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &n, out.size()), 1);
  EXPECT_EQ(n, 16u);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

std::uint64_t le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

TEST(SipHash13, MatchesOpenSslForEveryTailLength) {
  const std::uint64_t keys[][2] = {
      {0, 0}, {0, 0x70617672696e2d31ULL}, {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
  for (const auto& k : keys) {
    unsigned char key[16];
    for (int i = 0; i < 8; ++i) {
      key[i] = static_cast<unsigned char>(k[0] >> (8 * i));
      key[8 + i] = static_cast<unsigned char>(k[1] >> (8 * i));
    }
    std::string data;
    for (int len = 0; len <= 40; ++len) {
      const auto want = openssl_siphash13(key, data);
      const auto got = pavrin::shell::siphash13_128(k[0], k[1], data);
      EXPECT_EQ(got.low, le64(want.data())) << "length " << len;
      EXPECT_EQ(got.high, le64(want.data() + 8)) << "length " << len;
      data.push_back(static_cast<char>(len * 37 + 200));
    }
  }
}

}  // namespace
