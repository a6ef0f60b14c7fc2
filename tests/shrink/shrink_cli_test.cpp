// kelvaractl shrink end to end: a simple volume made and formatted NTFS by kelvaractl gives up
// 50 MB, and a new secure volume is made in the space it freed; the tables, the NTFS and the
// secure volume's header are checked by the outside tools and the header inspection.
#include <gtest/gtest.h>

#include "../disk/diskops_support.h"
#include "../platform/mount_test_support.h"

namespace kelvara::testing {
namespace {

class ShrinkCliTest : public MountingTest {};

// Exit code 2 stands for a command line refused as such, with the usage text on the error output.
// Exit code 1 stands for a well-formed command that could not be carried out.
TEST_F(ShrinkCliTest, UsageErrors) {
  // In order: no action given, both actions at once, a letter without its colon, a number with a
  // stray character, a size with a unit suffix, and --json beside --by instead of --query.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"shrink", "D:"},
                                             {"shrink", "D:", "--query", "--by", "5"},
                                             {"shrink", "D", "--query"},
                                             {"shrink", "D:", "--by", "5x"},
                                             {"shrink", "D:", "--by", "1500K"},
                                             {"shrink", "D:", "--by", "5", "--json"}}) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    SCOPED_TRACE(line);
    auto r = RunKelvaractl(args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("usage: kelvaractl shrink"), std::string::npos) << r.err;
  }
  // No volume has the letter Q: in the fresh machine root, so this command line passes the parser
  // and fails only when the letter is looked up.
  auto missing = RunKelvaractl({"shrink", "Q:", "--query"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("stage 2"), std::string::npos) << missing.err;
}

TEST_F(ShrinkCliTest, FreedSpaceTakesANewSecureVolume) {
  if (auto why = WhyNoFuseMounts(); !why.empty()) GTEST_SKIP() << why;
  if (!HavePartitionTools() || !HaveTool("ntfsfix")) GTEST_SKIP() << "partition tools and ntfsfix are needed";
  auto package = RootPath() / "package";
  if (!CopyDriverPackage(package)) GTEST_SKIP() << "the drivers are not built";
  // The 150 MB partition lies from 1 to 151 MiB, which leaves only 9 MiB behind it. The 40 MB
  // volume made later can therefore fit only if the shrink really freed space.
  uint32_t disk = AddVirtualDisk(160 * kMiB, 512, false);
  const std::string n = std::to_string(disk);
  ASSERT_EQ(RunKelvaractl({"init", n, "--mbr", "--yes"}).exitCode, 0);
  ASSERT_EQ(RunKelvaractl({"create", n, "--size", "150", "--simple", "--yes"}).exitCode, 0);
  auto format = RunKelvaractl({"format", "D:", "--fs", "NTFS", "--label", "DATA", "--yes"});
  ASSERT_EQ(format.exitCode, 0) << format.err;
  const std::string note = "shrunk but kept\n";
  ASSERT_TRUE(WriteWholeFile(Machine().DriveMountPoint('D') / "note.txt", note));

  auto query = RunKelvaractl({"shrink", "D:", "--query", "--json"});
  ASSERT_EQ(query.exitCode, 0) << query.err;
  EXPECT_NE(query.out.find("\"volumeMB\":150"), std::string::npos) << query.out;
  size_t at = query.out.find("\"maxShrinkMB\":");
  ASSERT_NE(at, std::string::npos) << query.out;
  // The offset 14 is the length of the searched key with its quotes and colon, and stoull stops at
  // the first character after the digits.
  EXPECT_GT(std::stoull(query.out.substr(at + 14)), 100u) << query.out;

  auto shrunk = RunKelvaractl({"shrink", "D:", "--by", "50", "--yes"});
  ASSERT_EQ(shrunk.exitCode, 0) << shrunk.err;
  EXPECT_NE(shrunk.out.find("shrunk by 50 MB to 100 MB"), std::string::npos) << shrunk.out;
  EXPECT_EQ(ReadWholeFile(Machine().DriveMountPoint('D') / "note.txt"), note);
  auto list = RunKelvaractl({"list"});
  EXPECT_NE(list.out.find(std::to_string(101 * kMiB)), std::string::npos) << "free space from 101 MiB on:\n"
                                                                             << list.out;

  ASSERT_EQ(RunKelvaractl({"driver", "start", "--from", package.string()}).exitCode, 0);
  // The destructor also runs when an ASSERT below leaves the test early, so the driver is stopped
  // before TearDown removes the machine root.
  struct StopDriver {
    ~StopDriver() { RunKelvaractl({"driver", "stop"}); }
  } stop;
  auto create = RunKelvaractl({"create", n, "--at", std::to_string(101 * kMiB), "--size", "40", "--secure",
                               "--password-stdin", "--yes"},
                              "pass123\n");
  ASSERT_EQ(create.exitCode, 0) << create.err;

  DriveLayout layout = LayoutOf(disk);
  std::vector<PartitionEntry> used;
  // Entries with partition number 0 are empty table slots and are left out.
  for (const auto& e : layout.entries)
    if (e.partitionNumber) used.push_back(e);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].partitionLength, 100 * kMiB);
  EXPECT_EQ(used[1].mbr.partitionType, 0x12);
  EXPECT_GE(used[1].startingOffset, 101 * kMiB) << "the secure volume lies in the freed space";
  // 151 MiB is where D: ended before the shrink (1 + 150), so the new volume must not reach into
  // the space that was already free behind it.
  EXPECT_LE(used[1].startingOffset + used[1].partitionLength, 151 * kMiB);
  EXPECT_EQ(CheckTable(ImageOf(Machine(), disk), 512, "dos"), "");
  auto inspect = RunKelvaractl({"volume", "inspect", n + ":" + std::to_string(used[1].startingOffset),
                                "--password-stdin"},
                               "pass123\n");
  EXPECT_NE(inspect.out.find("accepted"), std::string::npos) << inspect.out << inspect.err;

  // D: is dismounted first so that the image holds all that was written through the mount. ntfsfix
  // expects a bare volume, hence the copy of just the partition's bytes.
  ASSERT_EQ(RunKelvaractl({"mountmgr", "dismount", "D:"}).exitCode, 0);
  std::filesystem::path copy = RootPath() / "ntfs.img";
  ASSERT_TRUE(CopyRegion(ImageOf(Machine(), disk), used[0].startingOffset, used[0].partitionLength, copy));
  std::string out;
  EXPECT_EQ(RunTool({"ntfsfix", "-n", copy.string()}, &out), 0) << out;
}

}  // namespace
}  // namespace kelvara::testing
