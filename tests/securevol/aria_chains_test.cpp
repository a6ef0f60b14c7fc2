// AriaEncryptChains, the many-sector CBC encryption, on every path this processor has: against
// the chain definition rendered on libcrypto's ARIA, for chain counts around the kernels' 16-
// and 32-lane widths and their multiples (lanes that take a second and third chain, lanes left
// idle), chains 512 and 4096 bytes apart (the second with the lanes skewed), chains with a gap
// between them that must stay untouched, every ratio pattern the sector cipher uses, and the
// key lengths whose round count is not a multiple of four.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "securevol/aria.h"

namespace kelvara {
namespace {

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The IV of chain c: a fixed pattern with the chain number in its last four bytes.
void TestIv(const void* context, size_t chain, uint8_t out[16]) {
  const uint8_t* base = static_cast<const uint8_t*>(context);
  memcpy(out, base, 16);
  for (int k = 0; k < 4; ++k) out[12 + k] = static_cast<uint8_t>(chain >> (8 * k));
}

// The definition, one block after another, each through libcrypto's ARIA-ECB.
std::vector<uint8_t> Reference(const std::vector<uint8_t>& key, const AriaChains& ch) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aria_128_ecb() : key.size() == 24 ? EVP_aria_192_ecb() : EVP_aria_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> out(ch.data, ch.data + (ch.count - 1) * ch.stride + 16 * ch.blocks);
  for (size_t c = 0; c < ch.count; ++c) {
    uint8_t prev[16];
    ch.iv(ch.context, c, prev);
    for (size_t b = 0; b < ch.blocks; ++b) {
      uint8_t* block = &out[c * ch.stride + 16 * b];
      for (int i = 0; i < 16; ++i) block[i] ^= prev[i];
      int n = 0;
      if (b % ch.period < ch.passed) EVP_EncryptUpdate(ctx, block, &n, block, 16);
      memcpy(prev, block, 16);
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::vector<AriaPath> AvailablePaths() {
  std::vector<AriaPath> paths;
  for (AriaPath p : {AriaPath::kBytewise, AriaPath::kAesNi, AriaPath::kVaes, AriaPath::kGfni})
    if (AriaPathAvailable(p)) paths.push_back(p);
    else std::printf("note: this processor lacks ARIA path %d; it is not checked here\n", int(p));
  return paths;
}

TEST(AriaChainsTest, EveryPathMatchesTheChainDefinition) {
  const uint8_t ivBase[16] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17, 0x28, 0x39, 0x4A, 0x5B, 0, 0, 0, 0};
  struct Shape {
    size_t stride, blocks;
  };
  // 512 and 4096 bytes apart as sectors are; 4144 apart with 250 blocks leaves a 144-byte gap.
  const Shape kShapes[] = {{512, 32}, {4096, 256}, {4144, 250}};
  const size_t kCounts[] = {1, 2, 6, 7, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 97};
  const AriaPath before = AriaCurrentPath();
  const auto paths = AvailablePaths();
  for (size_t keyBytes : {24, 32}) {
    auto key = RandomBytes(keyBytes, 3 + static_cast<unsigned>(keyBytes));
    AriaRoundKeys keys;
    ASSERT_TRUE(AriaSetEncryptKey(key.data(), 8 * keyBytes, &keys));
    for (Shape shape : kShapes) {
      // Every block; 3 of 4, 1 of 2, 1 of 4; the first block of each chain only.
      const std::pair<uint32_t, uint32_t> kPatterns[] = {
          {static_cast<uint32_t>(shape.blocks), static_cast<uint32_t>(shape.blocks)}, {3, 4}, {1, 2}, {1, 4},
          {1, static_cast<uint32_t>(shape.blocks)}};
      for (auto [passed, period] : kPatterns) {
        for (size_t count : kCounts) {
          // The byte-wise path is slow: it is checked on the shortest chains only.
          auto plain = RandomBytes((count - 1) * shape.stride + 16 * shape.blocks, static_cast<unsigned>(count));
          AriaChains ch{plain.data(), shape.stride, shape.blocks, count, passed, period, TestIv, ivBase};
          const auto expected = Reference(key, ch);
          for (AriaPath path : paths) {
            if (path == AriaPath::kBytewise && shape.stride != 512) continue;
            SCOPED_TRACE(::testing::Message() << "path " << int(path) << " key " << 8 * keyBytes << " stride "
                                              << shape.stride << " ratio " << passed << "/" << period << " chains "
                                              << count);
            AriaUsePath(path);
            auto data = plain;
            ch.data = data.data();
            AriaEncryptChains(keys, ch);
            ASSERT_EQ(data, expected);
          }
        }
      }
    }
  }
  AriaUsePath(before);
}

}  // namespace
}  // namespace kelvara
