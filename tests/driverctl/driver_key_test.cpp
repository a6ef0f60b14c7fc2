// The library's unwrapping of a DriverKeyBlock (libcrypto's ARIA) against the key-block code of
// the secure-volume format (the project's own ARIA): both must give the same master key for
// every form of the block, and refuse the same bad ones.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "driverctl/driver_control.h"
#include "machine_root_fixture.h"
#include "securevol/key_blocks.h"

namespace kelvara {
namespace {

using driver::UnwrapDriverKey;
using driver::kResultOk;
using driver::kResultBadKeyBlock;

TEST(DriverKeyTest, UnwrapAgreesWithTheFormatsOwnCodeInEveryMode) {
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    uint8_t block[128];
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    uint32_t magic = driver::kKeyBlockMagic;
    std::memcpy(block, &magic, 4);
    uint32_t iterations = round % 4 == 0 ? driver::kRawKeyIterations : 1000 + rng() % 200;
    std::memcpy(block + 99, &iterations, 4);
    uint32_t saltLength = 16 + rng() % 17, passwordLength = rng() % 17;  // u32 fields
    std::memcpy(block + 74, &saltLength, 4);
    std::memcpy(block + 95, &passwordLength, 4);
    block[103] = round % 2;                        // ECB or CBC
    uint8_t mine[32] = {}, theirs[32] = {};
    ASSERT_EQ(UnwrapDriverKey(block, mine), kResultOk) << round;
    ASSERT_EQ(UnwrapDriverKeyBlock(block, theirs), DriverKeyResult::kOk) << round;
    EXPECT_EQ(std::memcmp(mine, theirs, 32), 0) << "round " << round << " iterations " << iterations;
  }
  uint8_t block[128] = {};
  uint8_t key[32];
  EXPECT_EQ(UnwrapDriverKey(block, key), kResultBadKeyBlock);  // no magic
  EXPECT_EQ(UnwrapDriverKey(nullptr, key), kResultBadKeyBlock);
  uint32_t magic = driver::kKeyBlockMagic, iterations = 1004;
  std::memcpy(block, &magic, 4);
  std::memcpy(block + 99, &iterations, 4);
  for (uint32_t saltLength : {33u, 0x100u + 16u}) {  // longer than its field, also in the high bytes
    std::memcpy(block + 74, &saltLength, 4);
    EXPECT_EQ(UnwrapDriverKey(block, key), kResultBadKeyBlock) << saltLength;
  }
}

}  // namespace
}  // namespace kelvara
