// An ordinary exFAT partition (made by mkfs.exfat of exfatprogs) on a virtual disk: the scan gives
// it a letter and mounts it (the kernel's exfat where the machine has it, else exfat-fuse, both on
// a loop device), a file written through the letter reads back after the next mount, and
// fsck.exfat finds the partition clean. (A secure volume cannot be made exFAT: FORMAT.COM offers
// FAT, FAT32 and NTFS.)
#include <gtest/gtest.h>

#include <cstdlib>

#include "mount_test_support.h"
#include "platform/mount_manager.h"
#include "platform/registry_hive.h"
#include "platform/system_info.h"

namespace kelvara::testing {
namespace {

class ExFatMountTest : public MountingTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetMountPath(const std::string& value) {
    std::shared_ptr<RegistryHive> hive;
    ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
    ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, kPlatformSettingsKey), ERROR_SUCCESS);
    std::string data = value + '\0';
    ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, kPlatformSettingsKey, kMountPathSetting, REG_SZ, data.data(),
                             data.size()),
              ERROR_SUCCESS);
  }
};

// "auto": whichever path the machine offers first; "fuse": exfat-fuse even where the kernel has
// exFAT.
TEST_P(ExFatMountTest, AnExFatPartitionGetsItsLetterAndKeepsAFileAcrossMounts) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  std::string why;
  if (!FuseAvailable(&why)) GTEST_SKIP() << why;
  const std::string mkfs = SbinTool("mkfs.exfat"), fsck = SbinTool("fsck.exfat");
  if (::access(mkfs.c_str(), X_OK) != 0 || ::access(fsck.c_str(), X_OK) != 0)
    GTEST_SKIP() << "exfatprogs is not installed";
  if (::access(SbinTool("mount.exfat-fuse").c_str(), X_OK) != 0) GTEST_SKIP() << "exfat-fuse is not installed";
  // exfat-fuse mounts block devices only, and so does the kernel.
  if (!LoopDevicesAvailable(&why)) GTEST_SKIP() << why;
  const std::string path = GetParam();
  SetMountPath(path);

  uint32_t disk = AddVirtualDisk(48 * kMiB);
  WriteLayout(disk, false, {{1, 40, 0x07}}, 0xE8FA7);
  std::filesystem::path fs = RootPath() / "exfat.tmp";
  std::ofstream(fs).close();
  std::filesystem::resize_file(fs, 40 * kMiB);
  std::string out;
  ASSERT_EQ(RunTool({mkfs, "-L", "EXDATA", fs.string()}, &out), 0) << out;
  std::string data = ReadWholeFile(fs);
  std::filesystem::remove(fs);
  {
    std::fstream image(VirtualDisks(Machine()).ImagePath(disk), std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(static_cast<std::streamoff>(kMiB));
    image.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(image.good());
  }

  ScanReport report;
  ASSERT_EQ(ScanVolumes(&report), ERROR_SUCCESS);
  std::string failures;
  for (const auto& [letter, err] : report.failures) failures += std::string(1, letter) + ": " + std::to_string(err) + " ";
  ASSERT_EQ(report.mounted, std::vector<char>{'D'}) << report.assigned.size() << " letters given; failures " << failures;
  MountRecord record;
  ASSERT_TRUE(ReadMountRecord(Machine(), 'D', &record));
  EXPECT_NE(record.driver.find("exfat"), std::string::npos) << record.driver;
  if (path == "fuse") {
    EXPECT_EQ(record.path, MountPathKind::kFuse);
  }
  std::cout << "exFAT took the " << MountPathName(record.path) << " path (" << record.driver << ")\n";

  const std::filesystem::path mp = Machine().DriveMountPoint('D');
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string name = "한글 이름 exFAT 파일.txt";
  ASSERT_TRUE(WriteWholeFile(mp / name, text));
  ASSERT_TRUE(std::filesystem::create_directory(mp / "Sub"));
  ASSERT_TRUE(WriteWholeFile(mp / "Sub" / "note.txt", "a note"));
  ASSERT_EQ(DismountLetter('D'), ERROR_SUCCESS);
  EXPECT_FALSE(IsMountPoint(mp));

  std::filesystem::path copy = RootPath() / "check.img";
  ASSERT_TRUE(CopyRegion(VirtualDisks(Machine()).ImagePath(disk), kMiB, 40 * kMiB, copy));
  EXPECT_EQ(RunTool({fsck, "-n", copy.string()}, &out), 0) << out;
  std::filesystem::remove(copy);

  ASSERT_EQ(MountLetter('D'), ERROR_SUCCESS);
  EXPECT_EQ(ReadWholeFile(mp / name), text);
  EXPECT_EQ(ReadWholeFile(mp / "Sub" / "note.txt"), "a note");
  ASSERT_EQ(DismountLetter('D'), ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Paths, ExFatMountTest, ::testing::Values("auto", "fuse"),
                         [](const auto& param) { return std::string(param.param); });

}  // namespace
}  // namespace kelvara::testing
