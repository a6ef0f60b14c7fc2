// Formatting ordinary volumes: the file system by size, the FORMAT.COM command lines, the retry
// rule of RunFormat, and real formats through FORMAT.COM of 20 MB (FAT), exactly 4096 MB (FAT32)
// and 4097 MB (NTFS) volumes, each checked by fsck.fat or ntfsfix.
#include <gtest/gtest.h>

#include "../platform/mount_test_support.h"
#include "disk/format_volume.h"
#include "platform/drive_letters.h"
#include "platform/mount_manager.h"
#include "platform/registry_hive.h"
#include "platform/system_info.h"

namespace kelvara::testing {
namespace {

TEST(FileSystemForSize, BoundariesOfTheTable) {
  struct Case {
    uint64_t size;
    uint8_t code;
    const char* text;
  } cases[] = {
      {1, 6, "FAT"},
      {20ull * 1000 * 1000, 6, "FAT"},
      {20 * kMiB, 6, "FAT"},
      {32 * kMiB, 6, "FAT"},
      {32 * kMiB + 1, 0x0C, "FAT32"},
      {99 * kMiB, 0x0C, "FAT32"},
      {4096 * kMiB, 0x0C, "FAT32"},
      {4096 * kMiB + 1, 7, "NTFS"},
      {4097 * kMiB, 7, "NTFS"},
      {2ull << 40, 7, "NTFS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(FileSystemForSize(c.size), c.code);
    EXPECT_STREQ(FileSystemText(FileSystemForSize(c.size)), c.text);
  }
  EXPECT_STREQ(FileSystemText(0x83), "");
}

class FormatCommandLineTest : public MachineRootTest {
 protected:
  void SetWindowsVersion(const std::string& version) {
    std::shared_ptr<RegistryHive> hive;
    ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
    ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, kPlatformSettingsKey), ERROR_SUCCESS);
    std::string data = version + '\0';
    ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, kPlatformSettingsKey, "WindowsVersion", REG_SZ, data.data(),
                             data.size()),
              ERROR_SUCCESS);
  }
};

TEST_F(FormatCommandLineTest, LabelAndConfirmationSwitchByVersion) {
  // A 100 MB secure volume (99 MiB of data area) on Windows 7: labelled, FAT32, " /Y" appended.
  SetWindowsVersion("6.1");
  EXPECT_EQ(BuildFormatCommandLine('G', 99 * kMiB, true), "FORMAT.COM G: /FS:FAT32 /V:KELVARA-VOL /Q /X /Y");
  EXPECT_EQ(BuildFormatCommandLine('E', 20 * kMiB, false), "FORMAT.COM E: /FS:FAT /Q /X /Y");
  SetWindowsVersion("5.1");
  EXPECT_EQ(BuildFormatCommandLine('E', 4097 * kMiB, false), "FORMAT.COM E: /FS:NTFS /Q /X /Y");
  SetWindowsVersion("5.0");
  EXPECT_EQ(BuildFormatCommandLine('E', 4097 * kMiB, true), "FORMAT.COM E: /FS:NTFS /V:KELVARA-VOL /Q /X");
}

TEST_F(FormatCommandLineTest, RetriesWithTheirPauses) {
  struct Case {
    std::vector<uint32_t> codes;  // exit codes of the attempts, in order
    bool result;
    size_t calls;
    std::vector<uint32_t> pauses;
  } cases[] = {
      {{0}, true, 1, {}},
      {{1, 0}, true, 2, {1000}},
      {{4, 0}, true, 2, {3000, 1000}},
      {{4, 4, 4, 4}, false, 4, {3000, 1000, 3000, 1000, 3000, 1000, 3000, 1000}},
      {{1, 1, 1, 1}, false, 4, {1000, 1000, 1000, 1000}},
      {{1, 4, 1, 0}, true, 4, {1000, 3000, 1000, 1000}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> pauses;
    std::vector<std::string> lines;
    size_t next = 0;
    bool ok = RunFormat(
        'E', 20 * kMiB, true, [&](uint32_t ms) { pauses.push_back(ms); },
        [&](const std::string& line) {
          lines.push_back(line);
          return c.codes.at(next++);
        });
    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(lines.size(), c.calls);
    EXPECT_EQ(pauses, c.pauses);
    for (const auto& l : lines) EXPECT_EQ(l, "FORMAT.COM E: /FS:FAT /V:KELVARA-VOL /Q /X /Y");
  }
}

TEST_F(FormatCommandLineTest, CommandThatCannotStartGivesOne) {
  EXPECT_EQ(RunFormatCommand("NO-SUCH-FORMATTER.COM E: /FS:FAT /Q /X"), 1u);
  EXPECT_EQ(RunFormatCommand(""), 1u);
}

struct SizeCase {
  const char* name;
  uint64_t sizeMiB;
  const char* fileSystem;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class RunFormatTest : public MountingTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RunFormatTest, FormatsThroughFormatComAndMountsTheResult) {
  if (auto why = WhyNoFuseMounts(); !why.empty()) GTEST_SKIP() << why;
  const SizeCase& c = GetParam();
  const uint64_t size = c.sizeMiB * kMiB;
  uint32_t disk = AddVirtualDisk(size + 2 * kMiB);
  WriteLayout(disk, false, {{1, c.sizeMiB, FileSystemForSize(size)}}, 0x600D);
  ASSERT_EQ(ScanVolumes(), ERROR_SUCCESS);
  ASSERT_EQ(DriveLetterOf(VolumeIdentity::MbrPartition(0x600D, kMiB)), 'D');

  ASSERT_TRUE(RunFormat('D', size, true, [](uint32_t) { FAIL() << "a format attempt failed"; }));

  std::unique_ptr<Volume> volume;
  ASSERT_EQ(Volume::Open('D', &volume), ERROR_SUCCESS);
  VolumeInformation info;
  ASSERT_EQ(volume->GetInformation(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.fileSystemName, c.fileSystem);
  EXPECT_EQ(info.label, "KELVARA-VOL");
  ASSERT_TRUE(volume->IsMounted()) << "FORMAT.COM mounts the new file system again";
  MountRecord record;
  ASSERT_TRUE(ReadMountRecord(Machine(), 'D', &record));
  std::cout << c.fileSystem << " took the " << MountPathName(record.path) << " path (" << record.driver << ")\n";
  volume.reset();
  ASSERT_TRUE(WriteWholeFile(Machine().DriveMountPoint('D') / "AFTER.TXT", "formatted"));
  ASSERT_EQ(DismountLetter('D'), ERROR_SUCCESS);

  std::filesystem::path copy = RootPath() / "volume.img";
  auto image = VirtualDisks(Machine()).ImagePath(disk);
  ASSERT_TRUE(CopyRegion(image, kMiB, size, copy));
  std::string out;
  if (std::string(c.fileSystem) == "NTFS") {
    EXPECT_EQ(RunTool({"ntfsfix", "-n", copy.string()}, &out), 0) << out;
  } else {
    EXPECT_EQ(RunTool({SbinTool("fsck.fat"), "-n", copy.string()}, &out), 0) << out;
    EXPECT_EQ(out.find("Dirty bit"), std::string::npos) << out;
    if (HaveTool("mtype")) {
      EXPECT_EQ(RunTool({"mtype", "-i", copy.string(), "::AFTER.TXT"}, &out), 0) << out;
      EXPECT_EQ(out, "formatted");
    }
  }
  // The partition entry is as it was.
  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(PhysicalDrive::Open(disk, kDriveRead, &drive), ERROR_SUCCESS);
  DriveLayout layout;
  ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
  ASSERT_FALSE(layout.entries.empty());
  EXPECT_EQ(layout.entries[0].startingOffset, kMiB);
  EXPECT_EQ(layout.entries[0].partitionLength, size);
  EXPECT_EQ(layout.entries[0].mbr.partitionType, FileSystemForSize(size));
}

class OldWindowsFormatTest : public MountingTest {};

TEST_F(OldWindowsFormatTest, Windows2000FormatterGetsItsEnterKey) {
  if (auto why = WhyNoFuseMounts(); !why.empty()) GTEST_SKIP() << why;
  std::shared_ptr<RegistryHive> hive;
  ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
  ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, kPlatformSettingsKey), ERROR_SUCCESS);
  const char version[] = "5.0";
  ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, kPlatformSettingsKey, "WindowsVersion", REG_SZ, version, sizeof version),
            ERROR_SUCCESS);
  uint32_t disk = AddVirtualDisk(22 * kMiB);
  WriteLayout(disk, false, {{1, 20, 0x06}}, 0x2000);
  ASSERT_EQ(ScanVolumes(), ERROR_SUCCESS);
  auto image = VirtualDisks(Machine()).ImagePath(disk);
  std::string before = ReadWholeFile(image);

  // Run by hand without anyone pressing Enter, the formatter gives up and changes nothing.
  ProcessResult r = RunProcess({BuildPath("src/platform/tools/FORMAT.COM").string(), "D:", "/FS:FAT", "/Q", "/X"});
  EXPECT_EQ(r.exitCode, 4) << r.err;
  EXPECT_NE(r.out.find("press ENTER"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadWholeFile(image) == before);

  // RunFormat's command line has no " /Y" here, and the key is given: formatted at once.
  std::vector<uint32_t> pauses;
  ASSERT_TRUE(RunFormat('D', 20 * kMiB, true, [&](uint32_t ms) { pauses.push_back(ms); }));
  EXPECT_TRUE(pauses.empty());
  std::unique_ptr<Volume> volume;
  ASSERT_EQ(Volume::Open('D', &volume), ERROR_SUCCESS);
  VolumeInformation info;
  ASSERT_EQ(volume->GetInformation(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.fileSystemName, "FAT");
  EXPECT_EQ(info.label, "KELVARA-VOL");
}

TEST_F(OldWindowsFormatTest, FourKibibyteSectorDisks) {
  if (auto why = WhyNoFuseMounts(); !why.empty()) GTEST_SKIP() << why;
  uint32_t disk = AddVirtualDisk(350 * kMiB, 4096);
  WriteLayout(disk, false, {{1, 40, 0x0C}, {41, 300, 0x0C}}, 0x4096);
  ASSERT_EQ(ScanVolumes(), ERROR_SUCCESS);
  auto image = VirtualDisks(Machine()).ImagePath(disk);

  // 40 MiB of 4096-byte sectors holds too few clusters for a FAT32 that Windows reads: refused,
  // nothing written.
  auto head = [&] {  // the table and D:
    std::string bytes(41 * kMiB, '\0');
    std::ifstream(image, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  };
  std::string before = head();
  EXPECT_EQ(RunFormatCommand("FORMAT.COM D: /FS:FAT32 /V:KELVARA-VOL /Q /X /Y"), 4u);
  EXPECT_TRUE(head() == before);

  struct Case {
    char letter;
    const char* fs;
  } cases[] = {{'D', "NTFS"}, {'D', "FAT"}, {'E', "FAT32"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fs);
    std::string line = std::string("FORMAT.COM ") + c.letter + ": /FS:" + c.fs + " /V:KELVARA-VOL /Q /X /Y";
    ASSERT_EQ(RunFormatCommand(line), 0u);
    std::unique_ptr<Volume> volume;
    ASSERT_EQ(Volume::Open(c.letter, &volume), ERROR_SUCCESS);
    VolumeInformation info;
    ASSERT_EQ(volume->GetInformation(&info), ERROR_SUCCESS);
    EXPECT_EQ(info.fileSystemName, c.fs);
    EXPECT_EQ(info.bytesPerSector, 4096u) << "the file system must use the disk's sector size";
    ASSERT_TRUE(volume->IsMounted());
    volume.reset();
    std::filesystem::path mp = Machine().DriveMountPoint(c.letter);
    ASSERT_TRUE(WriteWholeFile(mp / "FOUR.TXT", "4096"));
    ASSERT_EQ(DismountLetter(c.letter), ERROR_SUCCESS);
    ASSERT_EQ(MountLetter(c.letter), ERROR_SUCCESS);
    EXPECT_EQ(ReadWholeFile(mp / "FOUR.TXT"), "4096");
    ASSERT_EQ(DismountLetter(c.letter), ERROR_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RunFormatTest,
                         ::testing::Values(SizeCase{"Fat20MB", 20, "FAT"}, SizeCase{"Fat32Just33MB", 33, "FAT32"},
                                           SizeCase{"Fat32Exactly4096MB", 4096, "FAT32"},
                                           SizeCase{"Ntfs4097MB", 4097, "NTFS"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kelvara::testing
