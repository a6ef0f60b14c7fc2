// The random source's output formats and derived values.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "platform/trusted_time.h"
#include "securevol/random_source.h"

namespace kelvara {
namespace {

TEST(RandomSourceTest, CountsAndNullBuffer) {
  uint8_t buffer[600];
  memset(buffer, 0xAA, sizeof buffer);
  EXPECT_EQ(GatherRandomBytes(buffer, 0, false), 0u);
  EXPECT_EQ(buffer[0], 0xAA) << "n = 0 writes nothing";
  EXPECT_EQ(GatherRandomBytes(nullptr, 16, false), 0u);
  EXPECT_EQ(GatherRandomBytes(buffer, 513, false), 0u);
  EXPECT_EQ(buffer[0], 0xAA) << "more than 512 bytes are refused without writing";
  EXPECT_EQ(GatherRandomBytes(buffer, 512, false), 512u);
  EXPECT_EQ(buffer[512], 0xAA) << "nothing beyond n";
  std::set<uint8_t> distinct(buffer, buffer + 512);
  EXPECT_GT(distinct.size(), 150u) << "512 stretched bytes look random";
}

TEST(RandomSourceTest, HexFlagGivesLowerCaseDigits) {
  uint8_t buffer[9] = {};
  EXPECT_EQ(GatherRandomBytes(buffer, 8, true), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(std::isdigit(buffer[i]) || (buffer[i] >= 'a' && buffer[i] <= 'f')) << buffer[i];
  EXPECT_EQ(buffer[8], 0) << "no terminator is added";
}

TEST(RandomSourceTest, CallsInTheSameInstantDiffer) {
  // The process values barely change between two calls; the kernel's bytes make them differ.
  uint8_t a[32], b[32];
  GatherRandomBytes(a, 32, false);
  GatherRandomBytes(b, 32, false);
  EXPECT_NE(memcmp(a, b, 32), 0);
  EXPECT_NE(MakeRandomU32(), MakeRandomU32());
}

TEST(RandomSourceTest, GuidAlwaysParses) {
  Guid a = MakeRandomGuid(), b = MakeRandomGuid();
  EXPECT_FALSE(a.IsZero());
  EXPECT_FALSE(a == b);
  Guid back;
  ASSERT_TRUE(ParseGuid(FormatGuid(a), &back));
  EXPECT_TRUE(back == a);
}

TEST(RandomSourceTest, VolumeIdsCarryTheTimeAndDifferInTheRest) {
  // Two ids made in the same second share their first twelve characters.
  for (int attempt = 0; attempt < 5; ++attempt) {
    time_t before = time(nullptr);
    char a[33], b[33];
    memset(a, 'x', sizeof a);
    MakeVolumeId(a, 32);
    MakeVolumeId(b, 32);
    SystemTime t = LocalSystemTime();
    if (time(nullptr) != before) continue;  // crossed a second boundary: try again
    EXPECT_EQ(a[32], '\0');
    EXPECT_EQ(strlen(a), 32u);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d%02d", t.year % 100, t.month, t.day, t.hour, t.minute, t.second);
    EXPECT_EQ(std::string(a, 12), stamp);
    EXPECT_EQ(std::string(a, 12), std::string(b, 12));
    EXPECT_NE(std::string(a + 12, 20), std::string(b + 12, 20));
    for (int i = 12; i < 32; ++i) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(a[i]))) << a;
    return;
  }
  FAIL() << "could not make two ids within one second";
}

}  // namespace
}  // namespace kelvara
