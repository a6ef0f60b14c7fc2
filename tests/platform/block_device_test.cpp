// The block-device backend on a real loop device (needs root): only a loop device the setting
// names is a disk, it gets a disk number no virtual disk has, keeps it in other processes, and
// reads and writes its partition table through the kernel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "machine_root_fixture.h"
#include "platform/block_device.h"
#include "platform/drive_layout.h"
#include "platform/drive_letters.h"
#include "platform/physical_drive.h"
#include "platform/registry_hive.h"
#include "platform/system_info.h"
#include "platform/virtual_disk.h"

namespace kelvara {
namespace {

using testing::RunProcess;
constexpr uint64_t kMiB = 1ull << 20;

// Gives each test a 64 MiB image file attached as a loop device. loop_ holds the full device path
// and name_ just its last part, so tests can put either form into the setting. When SetUp skips or
// fails, the test body does not run but TearDown still does, which is why loop_ doubles as the
// mark that there is something to detach.
class BlockDeviceTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "block devices need root (a loop device is attached for the test)";
    if (!testing::HaveTool("losetup") || !testing::HaveTool("sfdisk"))
      GTEST_SKIP() << "losetup and sfdisk (packages mount, fdisk) are needed";
    image_ = RootPath() / "loop.img";
    // Opening and closing the stream leaves an empty file, which resize_file needs because it
    // changes an existing file and does not create one. The added range reads as zeros.
    std::ofstream(image_).close();
    std::filesystem::resize_file(image_, 64 * kMiB);
    // The script counts in 512-byte sectors: start 2048 is 1 MiB and size 20480 is 10 MiB, so the
    // partition ends at 11 MiB. Tests rely on the space behind it being free and on the disk
    // signature given here.
    auto sf = RunProcess({"sfdisk", "-q", image_.string()},
                         "label: dos\nlabel-id: 0x10203040\nstart=2048, size=20480, type=7\n");
    ASSERT_EQ(sf.exitCode, 0) << sf.err;
    // -f takes a free loop device, --show prints its path and -P asks the kernel to scan the
    // partition table, without which no p1 entry would appear under the device.
    auto attach = RunProcess({"losetup", "-f", "--show", "-P", image_.string()});
    if (attach.exitCode != 0) GTEST_SKIP() << "no loop device could be attached: " << attach.err;
    // The tool ends its output with a newline, which must not become part of the path. For output
    // such as "/dev/loop7" and a newline, loop_ becomes "/dev/loop7" and name_ "loop7".
    loop_ = attach.out.substr(0, attach.out.find('\n'));
    name_ = loop_.substr(loop_.rfind('/') + 1);
  }
  void TearDown() override {
    // Detaching comes before the base class's TearDown, while the fixture's root with the backing
    // image is still in use by the device.
    if (!loop_.empty()) RunProcess({"losetup", "-d", loop_});
    MachineRootTest::TearDown();
  }
  // Writes the setting that turns loop devices into disks. The assertions return from this helper
  // alone, so a failure here is recorded but the calling test goes on.
  void NameLoopDevice(const std::string& text) {
    std::shared_ptr<RegistryHive> hive;
    ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
    ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, kPlatformSettingsKey), ERROR_SUCCESS);
    std::string value = text;
    // A multi-string value ends its string with one NUL and the list with another, so "loop7" is
    // stored as 7 bytes. Several devices go into the one string, separated by commas.
    value.append(2, '\0');
    ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, kPlatformSettingsKey, "LoopDevices", REG_MULTI_SZ, value.data(),
                             value.size()),
              ERROR_SUCCESS);
  }
  std::filesystem::path image_;
  std::string loop_, name_;
};

TEST_F(BlockDeviceTest, OnlyANamedLoopDeviceIsADiskWithAStableNumber) {
  uint32_t virtualDisk = AddVirtualDisk(16 * kMiB, 512, false);
  auto before = ListPhysicalDrives();
  EXPECT_EQ(before, std::vector<uint32_t>{virtualDisk}) << "loop devices must stay out until a setting names them";
  EXPECT_FALSE(BlockDevicesEnabled()) << "a private machine root lists no real disks by default";

  NameLoopDevice(loop_);
  auto drives = ListPhysicalDrives();
  ASSERT_EQ(drives.size(), 2u);
  // The listing order is not assumed: whichever of the two numbers is not the virtual disk's
  // belongs to the loop device.
  uint32_t number = drives[0] == virtualDisk ? drives[1] : drives[0];
  EXPECT_NE(number, virtualDisk);
  EXPECT_EQ(ListPhysicalDrives(), drives) << "numbers are stable from one listing to the next";

  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(PhysicalDrive::Open(number, kDriveRead, &drive), ERROR_SUCCESS);
  EXPECT_EQ(drive->Geometry().sizeBytes, 64 * kMiB);
  EXPECT_EQ(drive->Geometry().bytesPerSector, 512u);
  EXPECT_EQ(drive->Storage().busType, static_cast<uint32_t>(kBusFileBackedVirtual));
  EXPECT_FALSE(drive->Storage().removable);
  DriveLayout layout;
  ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
  EXPECT_EQ(layout.mbrSignature, 0x10203040u);
  // The first partition starts at sector 2048, so its byte offset is 2048 * 512 = 1048576, which
  // shows that the layout was read from the device and converted from sectors.
  EXPECT_EQ(layout.entries[0].startingOffset, 2048u * 512);
  drive.reset();

  // Another process sees the same number for the same device.
  auto listed = testing::RunKelvaractl({"disk", "list", "--json"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  bool found = false;
  // The entry is found by number and must also report 64 MiB, so another disk listed under the
  // same number would leave found false.
  for (const auto& d : nlohmann::json::parse(listed.out, nullptr, false))
    if (d["number"] == number) found = d["sizeBytes"] == 64 * kMiB;
  EXPECT_TRUE(found) << listed.out;

  // A virtual disk created later at that number wins it; the device moves to a free number.
  VirtualDiskSpec spec;
  spec.sizeBytes = 16 * kMiB;
  spec.removable = false;
  // The clash is made on purpose: the new disk asks for exactly the number the loop device holds
  // at this point.
  ASSERT_EQ(VirtualDisks(Machine()).Create(spec, static_cast<int>(number), nullptr), ERROR_SUCCESS);
  auto after = ListPhysicalDrives();
  // Three disks mean that the loop device is still listed beside the two virtual ones and was not
  // pushed out by the clash. Its new number is not checked.
  ASSERT_EQ(after.size(), 3u);
  ASSERT_EQ(PhysicalDrive::Open(number, kDriveRead, &drive), ERROR_SUCCESS);
  // Size tells the two apart: 16 MiB is the new virtual disk, while the loop device would report
  // 64 MiB.
  EXPECT_EQ(drive->Geometry().sizeBytes, 16 * kMiB) << "the number now names the virtual disk";
}

TEST_F(BlockDeviceTest, LayoutWritesReachTheDeviceAndTheKernelRereadsThem) {
  // The bare name is used here, where the first test gives the full device path; both must select
  // the device.
  NameLoopDevice(name_);
  auto drives = ListPhysicalDrives();
  ASSERT_EQ(drives.size(), 1u);
  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(PhysicalDrive::Open(drives[0], kDriveReadWrite, &drive), ERROR_SUCCESS);
  DriveLayout layout;
  ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
  // Entry 1 is a free slot, and 20 to 28 MiB lies behind the first partition, which ends at 11
  // MiB. Entry 0 goes back as it was read, so the first partition should survive the write.
  layout.entries[1].startingOffset = 20 * kMiB;
  layout.entries[1].partitionLength = 8 * kMiB;
  layout.entries[1].mbr.partitionType = 0x07;
  layout.entries[1].rewritePartition = true;
  ASSERT_EQ(SetDriveLayout(*drive, layout), ERROR_SUCCESS);
  // The drive is closed before another program reads the table through the device.
  drive.reset();
  auto dump = RunProcess({"sfdisk", "-J", loop_});
  // The parsed document is a temporary that dies with this statement. Plain auto copies the array
  // out of it, where a reference would dangle.
  auto parts = nlohmann::json::parse(dump.out, nullptr, false)["partitiontable"]["partitions"];
  ASSERT_EQ(parts.size(), 2u) << dump.out;
  // The table counts sectors, so 20 MiB is 20971520 / 512 = 40960.
  EXPECT_EQ(parts[1]["start"], 40960);
  // The kernel learnt of the new partition (when partition scanning works in this environment).
  std::filesystem::path part2 = std::filesystem::path("/sys/block") / name_ / (name_ + "p2");
  // A p1 entry from the fixture's own table shows that partition scanning works here. Without it a
  // missing p2 would prove nothing, so the check is left out.
  if (std::filesystem::exists(std::filesystem::path("/sys/block") / name_ / (name_ + "p1"))) {
    EXPECT_TRUE(std::filesystem::exists(part2)) << "BLKRRPART did not make the kernel re-read the table";
  }
}

TEST_F(BlockDeviceTest, LargeWritesStartForTheDeviceAtOnce) {
  NameLoopDevice(name_);
  auto drives = ListPhysicalDrives();
  ASSERT_EQ(drives.size(), 1u);
  // The probe uses 40 to 41 MiB, clear of the 32 to 36 MiB range written below, so its own pages
  // cannot enter the later count.
  if (!testing::WriteOutObservable(loop_, 40 * kMiB, kMiB)) GTEST_SKIP() << "no count of dirty pages here";
  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(PhysicalDrive::Open(drives[0], kDriveReadWrite, &drive), ERROR_SUCCESS);
  std::vector<uint8_t> data(4 * kMiB, 0x5A);
  // No Flush follows, so the write-out that the next check looks for has to come from WriteExact
  // itself.
  ASSERT_EQ(drive->WriteExact(32 * kMiB, data.data(), static_cast<uint32_t>(data.size())), ERROR_SUCCESS);
  EXPECT_EQ(testing::DirtyPages(loop_, 32 * kMiB, data.size()), 0) << "a large write is on its way when it returns";
}

// The system's own use of a listed disk: a file system it has mounted over the whole device and
// a swap device. Both get letters (the swap one becomes the paging file), and writes into a
// mounted device are refused.
TEST_F(BlockDeviceTest, VolumesTheSystemUsesGetLettersAndRefuseWrites) {
  if (!testing::HaveTool("mkfs.ext4") || !testing::HaveTool("mkswap") || !testing::HaveTool("swapon"))
    GTEST_SKIP() << "mkfs.ext4, mkswap and swapon are needed";
  // A second loop device for swap.
  auto swapImage = RootPath() / "swap.img";
  std::ofstream(swapImage).close();
  std::filesystem::resize_file(swapImage, 16 * kMiB);
  // No -P here, since this device holds swap over its whole length and has no partitions to scan.
  auto attach = RunProcess({"losetup", "-f", "--show", swapImage.string()});
  ASSERT_EQ(attach.exitCode, 0) << attach.err;
  std::string swapLoop = attach.out.substr(0, attach.out.find('\n'));
  auto mountPoint = RootPath() / "mnt";
  std::filesystem::create_directories(mountPoint);
  bool mounted = false, swapping = false;
  // The flags are captured by reference, so cleanup undoes just what has succeeded by the time it
  // runs. Unmounting and swapoff come before the detach because a device in use cannot be released
  // at once; the fixture's own device is left to TearDown.
  auto cleanup = [&] {
    if (mounted) RunProcess({"umount", mountPoint.string()});
    if (swapping) RunProcess({"swapoff", swapLoop});
    RunProcess({"losetup", "-d", swapLoop});
  };
  // -F makes mkfs accept a whole device instead of a partition. If it fails, mkswap is not run,
  // and cleanup then has just the swap device to detach because both flags are still false.
  if (RunProcess({"mkfs.ext4", "-q", "-F", loop_}).exitCode != 0 || RunProcess({"mkswap", swapLoop}).exitCode != 0) {
    cleanup();
    GTEST_SKIP() << "cannot make the file systems";
  }
  mounted = RunProcess({"mount", loop_, mountPoint.string()}).exitCode == 0;
  swapping = RunProcess({"swapon", swapLoop}).exitCode == 0;
  // Both steps are tried before either result is tested, so one may have worked alone; cleanup
  // then undoes that one.
  if (!mounted || !swapping) {
    cleanup();
    GTEST_SKIP() << "this environment cannot mount ext4 or enable swap on a loop device";
  }
  // The two devices are named in different forms, a bare name and a full path, within one
  // comma-separated string.
  NameLoopDevice(name_ + "," + swapLoop);
  auto drives = ListPhysicalDrives();
  EXPECT_EQ(drives.size(), 2u);
  // The snapshot comes before the reads of the letters and of PagingFiles, which check what is
  // stored once it has been taken.
  DriveLetterSnapshot snapshot = DriveLetterSnapshot::Take();
  auto letters = ReadDriveLetters();
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters[0].letter, 'D');
  EXPECT_EQ(letters[1].letter, 'E');
  std::vector<VolumeDiskExtent> extents;
  ASSERT_EQ(snapshot.VolumeDiskExtents('D', &extents), ERROR_SUCCESS);
  // Offset 0 and a length of 64 MiB mean the volume is the whole disk, not the partition the
  // fixture made at 1 MiB.
  EXPECT_EQ(extents[0].startingOffset, 0u);
  EXPECT_EQ(extents[0].extentLength, 64 * kMiB);
  ASSERT_EQ(snapshot.VolumeDiskExtents('E', &extents), ERROR_SUCCESS);
  EXPECT_EQ(extents[0].extentLength, 16 * kMiB);
  std::shared_ptr<RegistryHive> hive;
  ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
  uint32_t type = 0;
  std::vector<uint8_t> paging;
  ASSERT_EQ(hive->QueryValue(RegRoot::LocalMachine, kMemoryManagementKey, "PagingFiles", &type, &paging), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<uint32_t>(REG_MULTI_SZ));
  // Building the string from a char pointer stops at the first NUL, so this compares the first
  // entry of the multi-string. E is the swap device's letter.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(paging.data())), "E:\\pagefile.sys");
  // Letters stay put on the next snapshot.
  DriveLetterSnapshot::Take();
  EXPECT_EQ(ReadDriveLetters().size(), 2u);

  std::unique_ptr<PhysicalDrive> drive;
  // extents was last filled for E, so this opens the swap disk. Opening it for writing is expected
  // to succeed even while it is in use; the refusal comes with the write.
  ASSERT_EQ(PhysicalDrive::Open(extents[0].diskNumber, kDriveReadWrite, &drive), ERROR_SUCCESS);
  std::vector<uint8_t> sector(512, 0);
  // Offset 8 MiB lies well inside the 16 MiB device, so the error is about the device being in use
  // and not about its range.
  EXPECT_EQ(drive->WriteExact(8 * kMiB, sector.data(), 512), ERROR_SHARING_VIOLATION);
  // The handle goes before cleanup, so that it does not hold the loop device open during swapoff
  // and detach.
  drive.reset();
  cleanup();
}

}  // namespace
}  // namespace kelvara
