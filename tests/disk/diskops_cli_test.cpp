// kelvaractl init, create, delete and eject: the disk operations end to end on virtual disks,
// checked with the partition tools, the header inspection, fsck.fat and the disk list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "../platform/mount_test_support.h"
#include "diskops_support.h"
#include "platform/fuse_block_file.h"
#include "platform/mount_backends.h"
#include "platform/message_catalogue.h"

namespace kelvara::testing {
namespace {

class DiskOpsCliTest : public MountingTest {
 protected:
  // A virtual USB disk that the disk map lists (a USB hard disk, not removable media).
  uint32_t AddUsbDisk(uint64_t sizeBytes, int number) {
    VirtualDiskSpec spec;
    spec.sizeBytes = sizeBytes;
    spec.busType = kBusUsb;
    spec.removable = false;
    uint32_t created = 0;
    EXPECT_EQ(VirtualDisks(Machine()).Create(spec, number, &created), ERROR_SUCCESS);
    return created;
  }
  std::filesystem::path Image(uint32_t disk) { return ImageOf(Machine(), disk); }
  // The logged-out volume's decrypted data area, exported to an image that fsck.fat finds clean
  // and fatlabel reads `label` from; empty when the export fails.
  std::filesystem::path ExportCheckedImage(const std::string& ref, const std::string& label) {
    auto exported = RootPath() / "export.img";
    auto exp = RunKelvaractl({"volume", "export", ref, "--to", exported.string(), "--password-stdin", "--yes"},
                             "pass123\n");
    EXPECT_EQ(exp.exitCode, 0) << exp.err;
    if (exp.exitCode != 0) return {};
    auto fsck = RunProcess({SbinTool("fsck.fat"), "-n", exported.string()});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
    auto read = RunProcess({SbinTool("fatlabel"), exported.string()});
    EXPECT_NE(read.out.find(label), std::string::npos) << read.out << read.err;
    return exported;
  }
  // Starts the drivers from the built package (stopped again at the end of the test); the reason
  // when they cannot run here.
  std::string StartDrivers() {
    if (auto why = DriverMountUnavailable(); !why.empty()) return why;
    auto package = RootPath() / "package";
    if (!CopyDriverPackage(package)) return "the drivers are not built";
    EXPECT_EQ(RunKelvaractl({"driver", "start", "--from", package.string()}).exitCode, 0);
    driversStarted_ = true;
    return "";
  }
  void TearDown() override {
    if (driversStarted_) RunKelvaractl({"driver", "stop"});
    MountingTest::TearDown();
  }

 private:
  bool driversStarted_ = false;
};

TEST_F(DiskOpsCliTest, InitialiseAndRefusals) {
  if (!HavePartitionTools()) GTEST_SKIP() << "sfdisk, sgdisk and fdisk are needed";
  uint32_t disk = AddUsbDisk(64 * kMiB, 2);
  WriteImage(Image(disk), 0, std::vector<uint8_t>(4096, 0x61));
  EXPECT_EQ(RunKelvaractl({"init", "2"}).exitCode, 2);
  EXPECT_EQ(RunKelvaractl({"init", "2", "--mbr", "--gpt"}).exitCode, 2);
  // No terminal and no --yes: nothing happens.
  auto asked = RunKelvaractl({"init", "2", "--mbr"});
  EXPECT_EQ(asked.exitCode, 1);
  EXPECT_EQ(ReadImage(Image(disk), 0, 4096), std::vector<uint8_t>(4096, 0x61));

  auto mbr = RunKelvaractl({"init", "2", "--mbr", "--yes"});
  ASSERT_EQ(mbr.exitCode, 0) << mbr.err;
  EXPECT_EQ(CheckTable(Image(disk), 512, "dos"), "");
  auto gpt = RunKelvaractl({"init", "2", "--gpt", "--yes"});
  ASSERT_EQ(gpt.exitCode, 0) << gpt.err;
  EXPECT_EQ(CheckTable(Image(disk), 512, "gpt"), "");

  auto small = RunKelvaractl({"create", "2", "--size", "7", "--simple"});
  EXPECT_EQ(small.exitCode, 1);
  EXPECT_NE(small.err.find(GetMessageText(325)), std::string::npos) << small.err;
  auto large = RunKelvaractl({"create", "2", "--size", "63", "--simple"});
  EXPECT_EQ(large.exitCode, 1);
  EXPECT_NE(large.err.find("62M"), std::string::npos) << large.err;
  auto weak = RunKelvaractl({"create", "2", "--size", "20", "--secure", "--password-stdin"}, "abcdefgh\n");
  EXPECT_EQ(weak.exitCode, 1);
  std::string rule = GetMessageText(385);  // a failure is one line: the text's line break is a space
  std::replace(rule.begin(), rule.end(), '\n', ' ');
  EXPECT_NE(weak.err.find(rule), std::string::npos) << weak.err;
  EXPECT_EQ(RunKelvaractl({"delete", "2:1M", "--yes"}).exitCode, 1);
  EXPECT_TRUE(LayoutOf(disk).entries.empty());
}

// The size takes the syntax of every size of the tool, a plain number counting in MB as the dialog
// does; what is no size is a usage error before anything is looked at.
TEST_F(DiskOpsCliTest, CreateTakesTheSizeSyntaxOfEverySize) {
  if (!HavePartitionTools()) GTEST_SKIP() << "sfdisk, sgdisk and fdisk are needed";
  uint32_t disk = AddUsbDisk(64 * kMiB, 2);
  ASSERT_EQ(RunKelvaractl({"init", "2", "--mbr", "--yes"}).exitCode, 0);
  struct Case {
    const char* size;
    int exitCode;
    const char* says;  // on standard error
  } cases[] = {
      {"10abc", 2, "bad size suffix in '10abc'"}, {"-5", 2, "bad size '-5'"},
      {"1536K", 2, "whole megabytes"},            {"1G", 1, "62M"},
      {"12M", 0, ""},                             {"10", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto r = RunKelvaractl({"create", "2", "--size", c.size, "--simple"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.exitCode == 2) { EXPECT_NE(r.err.find("usage: kelvaractl create"), std::string::npos) << r.err; }
  }
  std::vector<uint64_t> lengths;
  for (const auto& e : LayoutOf(disk).entries)
    if (e.partitionNumber) lengths.push_back(e.partitionLength);
  EXPECT_EQ(lengths, (std::vector<uint64_t>{12 * kMiB, 10 * kMiB}));
}

// Partition numbers shift after a deletion, so the question names the partition itself; a volume
// whose file system is mounted is not deleted under it, nor dismounted by the driver's command.
TEST_F(DiskOpsCliTest, DeleteRefusesAMountedVolumeAndNamesThePartitionItAsksAbout) {
  if (auto why = DriverMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!HavePartitionTools()) GTEST_SKIP() << "sfdisk, sgdisk and fdisk are needed";
  uint32_t disk = AddUsbDisk(64 * kMiB, 2);
  ASSERT_EQ(RunKelvaractl({"init", "2", "--mbr", "--yes"}).exitCode, 0);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(RunKelvaractl({"create", "2", "--size", "10", "--simple"}).exitCode, 0);
  auto letters = RunKelvaractl({"mountmgr", "list"});
  ASSERT_NE(letters.out.find("D:      MBR"), std::string::npos) << letters.out;

  auto mounted = RunKelvaractl({"delete", "2:#1", "--yes"});
  EXPECT_EQ(mounted.exitCode, 1);
  EXPECT_NE(mounted.err.find("the volume is mounted as D: (dismount it first: kelvaractl mountmgr dismount D:)"),
            std::string::npos) << mounted.err;
  auto partitionStarts = [&] {
    std::vector<uint64_t> starts;
    for (const auto& e : LayoutOf(disk).entries)
      if (e.partitionNumber) starts.push_back(e.startingOffset);
    return starts;
  };
  EXPECT_EQ(partitionStarts(), (std::vector<uint64_t>{kMiB, 12 * kMiB}));

  // The driver's dismount points to the mount manager's for an ordinary volume.
  auto driverDismount = RunKelvaractl({"dismount", "D:"});
  EXPECT_EQ(driverDismount.exitCode, 1);
  EXPECT_NE(driverDismount.err.find("D: is an ordinary volume, not a secure volume the driver mounted; use: "
                                    "kelvaractl mountmgr dismount D:"),
            std::string::npos) << driverDismount.err;
  ASSERT_EQ(RunKelvaractl({"mountmgr", "dismount", "D:"}).exitCode, 0);
  auto asked = RunKelvaractl({"delete", "2:#1"});
  EXPECT_EQ(asked.exitCode, 1);
  EXPECT_NE(asked.err.find("Delete partition #1 of disk 2 (start 1048576, 10 MB, D:)?"), std::string::npos) << asked.err;
  auto deleted = RunKelvaractl({"delete", "2:#1", "--yes"});
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "partition #1 of disk 2 (start 1048576, 10 MB, D:) deleted\n");
  EXPECT_EQ(partitionStarts(), std::vector<uint64_t>{12 * kMiB}) << "the second volume stays";
}

TEST_F(DiskOpsCliTest, ThreePrimariesAndAnExtendedPartitionLeaveNoSlot) {
  if (!HavePartitionTools()) GTEST_SKIP() << "sfdisk, sgdisk and fdisk are needed";
  uint32_t disk = AddUsbDisk(128 * kMiB, 3);
  auto made = RunProcess({"sfdisk", "--no-reread", "--no-tell-kernel", Image(disk).string()},
                         "label: dos\nstart=1M, size=10M, type=7\nstart=11M, size=10M, type=7\n"
                         "start=21M, size=10M, type=7\nstart=31M, size=40M, type=5\nstart=32M, size=10M, type=7\n");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  auto before = ReadImage(Image(disk), 0, 128ull << 20);
  auto r = RunKelvaractl({"create", "3", "--size", "20", "--simple", "--yes"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(GetMessageText(327)), std::string::npos) << r.err;
  EXPECT_TRUE(ReadImage(Image(disk), 0, 128ull << 20) == before);
}

// The new-volume worker formats a secure volume for its data area (the partition less the 1 MiB
// header area): 33 MB holds 32 MiB of data, which gets FAT (FAT32 would be refused there); 4097 MB
// holds 4 GiB, still FAT32 and not NTFS. blkid reads the decrypted volume behind the letter.
TEST_F(DiskOpsCliTest, SecureVolumeFileSystemIsChosenForItsDataArea) {
  if (!HavePartitionTools() || !HaveTool("blkid")) GTEST_SKIP() << "partition tools and blkid are needed";
  if (auto why = StartDrivers(); !why.empty()) GTEST_SKIP() << why;
  uint32_t disk = AddUsbDisk(4200 * kMiB, 6);
  const std::string n = std::to_string(disk);
  ASSERT_EQ(RunKelvaractl({"init", n, "--gpt", "--yes"}).exitCode, 0);
  struct Case {
    const char* sizeMb;
    const char* ref;
    const char* version;
  } cases[] = {{"33", ":#1", "VERSION=FAT16"}, {"4097", ":#2", "VERSION=FAT32"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sizeMb);
    auto create = RunKelvaractl({"create", n, "--size", c.sizeMb, "--secure", "--password-stdin", "--yes"}, "pass123\n");
    ASSERT_EQ(create.exitCode, 0) << create.err;
    auto mount = RunKelvaractl({"mount", n + c.ref, "--letter", "F", "--password-stdin"}, "pass123\n");
    ASSERT_EQ(mount.exitCode, 0) << mount.err;
    // The letter's decrypted volume, as the driver serves it to the file system.
    std::string source = (BlockFileFolder(Machine(), 'F') / kBlockFileName).string();
    auto probe = RunProcess({SbinTool("blkid"), "-p", "-o", "export", source});
    EXPECT_NE(probe.out.find("TYPE=vfat"), std::string::npos) << source << "\n" << probe.out << probe.err;
    EXPECT_NE(probe.out.find(c.version), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("LABEL=KELVARA-VOL"), std::string::npos) << probe.out;
    ASSERT_EQ(RunKelvaractl({"dismount", "F:"}).exitCode, 0);
  }
}

// New volumes are formatted through the bound NorvaultNI library, as the program does: when it
// cannot be bound, the header is destroyed and no partition entry is written (message 340).
TEST_F(DiskOpsCliTest, SecureVolumeIsNotMadeWithoutTheBoundLibrary) {
  if (!HavePartitionTools()) GTEST_SKIP() << "sfdisk, sgdisk and fdisk are needed";
  auto package = RootPath() / "package";
  if (!CopyDriverPackage(package)) GTEST_SKIP() << "the drivers are not built";
  uint32_t disk = AddUsbDisk(64 * kMiB, 7);
  const std::string n = std::to_string(disk);
  ASSERT_EQ(RunKelvaractl({"init", n, "--mbr", "--yes"}).exitCode, 0);
  // Both files are in the working folder (nothing is deployed over them), one is no library.
  ASSERT_EQ(Machine().PrepareWorkingDir(), ERROR_SUCCESS);
  std::filesystem::copy_file(package / "Norvault.dll", Machine().WorkingDir() / "Norvault.dll",
                             std::filesystem::copy_options::overwrite_existing);
  { std::ofstream(Machine().WorkingDir() / "NorvaultNI.dll") << "not a library"; }
  auto create = RunKelvaractl({"create", n, "--size", "40", "--secure", "--password-stdin", "--yes"}, "pass123\n");
  EXPECT_EQ(create.exitCode, 1);
  std::string refused = GetMessageText(340);
  refused = refused.substr(0, refused.find(" ("));
  EXPECT_NE(create.err.find(refused), std::string::npos) << create.err;
  for (const auto& e : LayoutOf(disk).entries) EXPECT_EQ(e.partitionNumber, 0u) << "a partition entry was written";
  auto inspect = RunKelvaractl({"volume", "inspect", n + ":1M"});
  EXPECT_NE(inspect.exitCode, 0) << "a header was left: " << inspect.out;
}

// The source and type /proc/self/mounts gives for a folder ("" when nothing is mounted there).
std::pair<std::string, std::string> MountOf(const std::filesystem::path& folder) {
  std::ifstream in("/proc/self/mounts");
  std::string source, point, type, rest;
  while (in >> source >> point >> type && std::getline(in, rest))
    if (point == folder.string()) return {source, type};
  return {};
}

// FORMAT.COM dismounts the logged-in letter and mounts it again from its own process, where the
// driver's in-process file system is not at hand: the letter still comes back on our FAT (served
// from the driver's block file), takes a Korean name, and is clean after the logout.
TEST_F(DiskOpsCliTest, ALetterFormattedThroughFormatComComesBackOnOurFat) {
  if (!HavePartitionTools() || !HaveTool("fsck.fat")) GTEST_SKIP() << "partition tools and fsck.fat are needed";
  if (auto why = StartDrivers(); !why.empty()) GTEST_SKIP() << why;
  uint32_t disk = AddUsbDisk(64 * kMiB, 8);
  const std::string n = std::to_string(disk);
  ASSERT_EQ(RunKelvaractl({"init", n, "--mbr", "--yes"}).exitCode, 0);
  auto create = RunKelvaractl({"create", n, "--size", "40", "--secure", "--password-stdin", "--yes"}, "pass123\n");
  ASSERT_EQ(create.exitCode, 0) << create.err;
  const std::string ref = n + ":1M";
  auto mount = RunKelvaractl({"mount", ref, "--letter", "F", "--password-stdin"}, "pass123\n");
  ASSERT_EQ(mount.exitCode, 0) << mount.err;
  const std::filesystem::path mp = Machine().DriveMountPoint('F');
  EXPECT_EQ(MountOf(mp).first, "kelvara-fat") << "the driver's own mount";

  auto format = RunKelvaractl({"format", "F:", "--fs", "FAT", "--label", "NEWVOL", "--yes"});
  ASSERT_EQ(format.exitCode, 0) << format.out << format.err;
  auto [source, type] = MountOf(mp);
  EXPECT_EQ(source, "kelvara-fat") << type;
  EXPECT_EQ(type, "fuse.fat");
  MountRecord record;
  ASSERT_TRUE(ReadMountRecord(Machine(), 'F', &record));
  EXPECT_EQ(record.driver, "kelvara-fat");
  EXPECT_EQ(record.source, (BlockFileFolder(Machine(), 'F') / kBlockFileName).string());

  const std::string name = "한글 이름의 문서.txt";
  ASSERT_TRUE(WriteWholeFile(mp / name, "내용"));
  EXPECT_EQ(ReadWholeFile(mp / name), "내용");
  ASSERT_EQ(RunKelvaractl({"dismount", "F:"}).exitCode, 0);
  EXPECT_EQ(MountOf(mp).first, "");

  auto exported = ExportCheckedImage(ref, "NEWVOL");
  ASSERT_FALSE(exported.empty());
  // The name as another reader of the volume sees it.
  auto listing = RunProcess({SbinTool("fsck.fat"), "-n", "-l", exported.string()});
  EXPECT_NE(listing.out.find(name), std::string::npos) << listing.out;
}

class DiskOpsCliStyleTest : public DiskOpsCliTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DiskOpsCliStyleTest, SecureVolumeFromInitToEject) {
  if (!HavePartitionTools() || !HaveTool("fsck.fat")) GTEST_SKIP() << "partition tools and fsck.fat are needed";
  if (auto why = StartDrivers(); !why.empty()) GTEST_SKIP() << why;

  {
    const char* style = GetParam();
    uint32_t disk = AddUsbDisk(64 * kMiB, std::string(style) == "--mbr" ? 4 : 5);
    const std::string n = std::to_string(disk);
    ASSERT_EQ(RunKelvaractl({"init", n, style, "--yes"}).exitCode, 0);
    auto create = RunKelvaractl({"create", n, "--size", "40", "--secure", "--cipher", "blowfish", "--alias", "금고",
                                 "--password-stdin", "--yes"},
                                "pass123\n");
    ASSERT_EQ(create.exitCode, 0) << create.err;
    EXPECT_EQ(CheckTable(Image(disk), 512, std::string(style) == "--mbr" ? "dos" : "gpt"), "");
    DriveLayout layout = LayoutOf(disk);
    ASSERT_EQ(layout.entries.empty(), false);
    if (layout.style == kStyleMbr) EXPECT_EQ(layout.entries[0].mbr.partitionType, 0x12);
    else EXPECT_EQ(layout.entries[0].gpt.attributes, 0xC000000000000001ull);
    const std::string ref = n + ":1M";
    auto inspect = RunKelvaractl({"volume", "inspect", ref, "--password-stdin"}, "pass123\n");
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    EXPECT_NE(inspect.out.find("BLOWFISH"), std::string::npos) << inspect.out;
    EXPECT_NE(inspect.out.find("금고"), std::string::npos) << inspect.out;
    EXPECT_NE(inspect.out.find("accepted"), std::string::npos) << inspect.out;

    // The file system the new-volume worker put on it carries the label and takes files.
    auto mount = RunKelvaractl({"mount", ref, "--letter", "F", "--password-stdin"}, "pass123\n");
    ASSERT_EQ(mount.exitCode, 0) << mount.err;
    { std::ofstream(Machine().DriveMountPoint('F') / "NOTE.TXT") << "note"; }
    EXPECT_EQ(RunKelvaractl({"delete", ref, "--yes"}).exitCode, 1) << "a logged-in volume is not deleted";
    ASSERT_EQ(RunKelvaractl({"dismount", "F:"}).exitCode, 0);
    ASSERT_FALSE(ExportCheckedImage(ref, "KELVARA-VOL").empty());

    auto del = RunKelvaractl({"delete", ref, "--yes"});
    ASSERT_EQ(del.exitCode, 0) << del.err;
    for (const auto& e : LayoutOf(disk).entries) EXPECT_EQ(e.partitionNumber, 0u);
    auto still = RunKelvaractl({"volume", "inspect", ref, "--password-stdin"}, "pass123\n");
    EXPECT_NE(still.out.find("accepted"), std::string::npos) << "the header stays after the deletion: " << still.err;

    auto eject = RunKelvaractl({"eject", n});
    ASSERT_EQ(eject.exitCode, 0) << eject.err;
    EXPECT_EQ(RunKelvaractl({"disk", "list"}).out.find("\n" + n + " "), std::string::npos) << "still listed";
    ASSERT_EQ(RunKelvaractl({"disk", "attach", n}).exitCode, 0);
    EXPECT_NE(RunKelvaractl({"disk", "list"}).out.find("\n" + n + " "), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Styles, DiskOpsCliStyleTest, ::testing::Values("--mbr", "--gpt"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param + 2); });

}  // namespace
}  // namespace kelvara::testing
