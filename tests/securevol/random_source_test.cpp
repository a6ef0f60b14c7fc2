// The random source's output formats and derived values.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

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

// Forked children start from the same memory, so only what the gatherer takes from the kernel
// and the process makes their bytes differ; a source that counts from a fixed seed (as the fuzz
// build's does) gives both the same bytes and fails here.
TEST(RandomSourceTest, TwoProcessesDrawDifferentBytes) {
  std::vector<uint8_t> drawn[2];
  for (auto& bytes : drawn) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      uint8_t b[32] = {};
      bool ok = GatherRandomBytes(b, sizeof b, false) == sizeof b && write(pipeFds[1], b, sizeof b) == sizeof b;
      _exit(ok ? 0 : 1);
    }
    close(pipeFds[1]);
    bytes.resize(32);
    size_t got = 0;
    for (ssize_t n; got < bytes.size() && (n = read(pipeFds[0], bytes.data() + got, bytes.size() - got)) > 0;)
      got += static_cast<size_t>(n);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, bytes.size());
  }
  EXPECT_NE(drawn[0], drawn[1]);
}

TEST(RandomSourceTest, GuidAlwaysParses) {
  Guid a = MakeRandomGuid(), b = MakeRandomGuid();
  EXPECT_FALSE(a.IsZero());
  EXPECT_FALSE(a == b);
  Guid back;
  ASSERT_TRUE(ParseGuid(FormatGuid(a), &back));
  EXPECT_TRUE(back == a);
}

std::string Stamp(const SystemTime& t) {
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d%02d", t.year % 100, t.month, t.day, t.hour, t.minute, t.second);
  return stamp;
}

TEST(RandomSourceTest, VolumeIdsCarryTheTimeAndDifferInTheRest) {
  bool sameSecondSeen = false;
  for (int attempt = 0; attempt < 5 && !sameSecondSeen; ++attempt) {
    std::string before = Stamp(LocalSystemTime());
    char a[33], b[33];
    memset(a, 'x', sizeof a);
    MakeVolumeId(a, 32);
    std::string between = Stamp(LocalSystemTime());
    MakeVolumeId(b, 32);
    std::string after = Stamp(LocalSystemTime());
    EXPECT_EQ(a[32], '\0');
    EXPECT_EQ(strlen(a), 32u);
    // Each id starts with the time it was made at.
    EXPECT_TRUE(std::string(a, 12) == before || std::string(a, 12) == between) << a;
    EXPECT_TRUE(std::string(b, 12) == between || std::string(b, 12) == after) << b;
    for (int i = 12; i < 32; ++i) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(a[i]))) << a;
    EXPECT_NE(std::string(a + 12, 20), std::string(b + 12, 20));
    if (before == after) {
      // Made in the same second: the same first twelve characters.
      EXPECT_EQ(std::string(a, 12), std::string(b, 12));
      sameSecondSeen = true;
    }
  }
  if (!sameSecondSeen) GTEST_SKIP() << "this machine made no two ids within one second (too slow to check that case)";
}

}  // namespace
}  // namespace kelvara

namespace kelvara {
namespace {

TEST(RandomSourceTest, FillerOfAnyLength) {
  for (size_t n : {100u, 512u, 4096u, 65536u}) {
    std::vector<uint8_t> a(n + 1, 0xAA), b(n, 0);
    FillRandomBytes(a.data(), n);
    FillRandomBytes(b.data(), n);
    EXPECT_EQ(a[n], 0xAA) << "nothing beyond n";
    a.pop_back();
    EXPECT_NE(a, b);
    std::set<uint8_t> distinct(a.begin(), a.end());
    EXPECT_GT(distinct.size(), n >= 4096 ? 250u : 50u) << n;
    if (n > 512) {
      // The counter blocks never repeat within one fill.
      std::set<std::string> seen;
      for (size_t i = 0; i + 16 <= n; i += 16) seen.insert(std::string(a.begin() + i, a.begin() + i + 16));
      EXPECT_EQ(seen.size(), n / 16);
    }
  }
}

}  // namespace
}  // namespace kelvara
