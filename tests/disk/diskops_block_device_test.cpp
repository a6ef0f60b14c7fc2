// The disk operations on a real block device (a loop device the setting names; needs root):
// initialise, new simple volume, deletion and ejection through the kernel, checked with the
// partition tools on the device itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "../platform/mount_test_support.h"
#include "disk/delete_volume.h"
#include "disk/initialise_disk.h"
#include "disk/new_volume.h"
#include "disk/safe_removal.h"
#include "diskops_support.h"
#include "platform/registry_hive.h"
#include "platform/system_info.h"
#include "platform/volume_info.h"

namespace kelvara::testing {
namespace {

// Gives each test its own 64 MiB image file attached as a loop device. SetUp writes the device's
// name into the registry value LoopDevices, and the drive list must then show exactly one disk,
// whose number the tests use as disk_. TearDown unmounts before it detaches, since a mounted loop
// device stays busy.
class DiskOpsBlockDeviceTest : public MountingTest {
 protected:
  void SetUp() override {
    MountingTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "block devices need root (a loop device is attached for the test)";
    if (!HaveTool("losetup") || !HavePartitionTools()) GTEST_SKIP() << "losetup and the partition tools are needed";
    image_ = RootPath() / "loop.img";
    std::ofstream(image_).close();
    std::filesystem::resize_file(image_, 64 * kMiB);
    auto attach = RunProcess({"losetup", "-f", "--show", "-P", image_.string()});
    // A skip here leaves loop_ empty, which tells TearDown that there is nothing to detach.
    if (attach.exitCode != 0) GTEST_SKIP() << "no loop device could be attached: " << attach.err;
    loop_ = attach.out.substr(0, attach.out.find('\n'));
    name_ = loop_.substr(loop_.rfind('/') + 1);
    std::shared_ptr<RegistryHive> hive;
    ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
    ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, kPlatformSettingsKey), ERROR_SUCCESS);
    std::string value = name_;
    // REG_MULTI_SZ ends each string with a null and the list with another, so "loop7" is stored as
    // 7 bytes.
    value.append(2, '\0');
    ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, kPlatformSettingsKey, "LoopDevices", REG_MULTI_SZ, value.data(),
                             value.size()),
              ERROR_SUCCESS);
    auto drives = ListPhysicalDrives();
    ASSERT_EQ(drives.size(), 1u);
    disk_ = drives[0];
  }
  void TearDown() override {
    UnmountEverything(Machine());
    if (!loop_.empty()) RunProcess({"losetup", "-d", loop_});
    MountingTest::TearDown();
  }
  std::filesystem::path image_;
  std::string loop_, name_;
  uint32_t disk_ = 0;
};

TEST_F(DiskOpsBlockDeviceTest, InitialiseCreateAndDeleteOnALoopDevice) {
  auto services = FastServices();
  // The MBR pass runs on the disk the GPT pass leaves behind, so CheckTable would also report
  // remains of the old table that fdisk warns about.
  for (uint32_t style : {uint32_t{kStyleGpt}, uint32_t{kStyleMbr}}) {
    SCOPED_TRACE(style);
    RecordingSink sink;
    InitialiseRequest init;
    init.target.diskNumber = disk_;
    init.style = style;
    InitialiseDiskWorker(init, services, sink);
    ASSERT_FALSE(sink.hasError) << sink.error.text;
    const std::string label = style == kStyleMbr ? "dos" : "gpt";
    EXPECT_EQ(CheckTable(loop_, 512, label), "");

    NewVolumeRequest request;
    // Start 0, the full 64 MiB and no partition number describe the empty disk's free space; the
    // volume itself is expected at 1 MiB.
    request.target = TargetOf(disk_, false, 0, 64 * kMiB);
    request.size = 20 * kMiB;
    NewVolumeWorker(request, services, sink);
    EXPECT_FALSE(sink.hasError) << sink.error.text;  // FAT needs FUSE or a kernel mount: both exist as root
    EXPECT_EQ(CheckTable(loop_, 512, label), "");
    VolumeInformation info;
    ASSERT_EQ(ProbeVolumeFile(loop_, kMiB, 20 * kMiB, &info), ERROR_SUCCESS);
    EXPECT_EQ(info.fileSystemName, "FAT");

    UnmountEverything(Machine());
    DriveLayout layout = LayoutOf(disk_);
    // The number comes from the table on the disk; 0 means no entry starts at 1 MiB, and the
    // deletion is not tried.
    uint32_t number = 0;
    for (const auto& e : layout.entries)
      if (e.startingOffset == kMiB) number = e.partitionNumber;
    ASSERT_NE(number, 0u);
    RecordingSink del;
    DeleteVolumeWorker(DeleteRequest{TargetOf(disk_, false, kMiB, 20 * kMiB, number)}, services, del);
    EXPECT_FALSE(del.hasError) << del.error.text;
    EXPECT_EQ(CheckTable(loop_, 512, label), "");
  }
}

TEST_F(DiskOpsBlockDeviceTest, EjectingALoopDeviceDetachesItUnlessAnotherProgramHoldsIt) {
  auto services = FastServices();
  {
    RecordingSink sink;
    InitialiseRequest init;
    init.target.diskNumber = disk_;
    InitialiseDiskWorker(init, services, sink);
    ASSERT_FALSE(sink.hasError) << sink.error.text;
  }
  {  // Another program has the device open: vetoed four times.
    ProcessResult holder;
    // The shell opens the device as descriptor 3 and sleep inherits it, so it stays open for about
    // 2 seconds. The 300 ms pause lets the open happen before the ejection starts.
    std::thread hold([&] { holder = RunProcess({"sh", "-c", "exec 3<" + loop_ + "; sleep 2"}); });
    usleep(300000);
    RecordingSink sink;
    SafeRemovalWorker(SafeRemovalRequest{TargetOf(disk_)}, services, sink);
    // Joining also makes sure that the holder has exited, so the second ejection below meets no
    // open descriptor.
    hold.join();
    EXPECT_EQ(sink.commands.front(), kFrameEjectVetoed);
  }
  RecordingSink sink;
  SafeRemovalWorker(SafeRemovalRequest{TargetOf(disk_)}, services, sink);
  EXPECT_EQ(sink.commands.front(), kFrameEjectSucceeded);
  ProcessResult list;
  // The kernel may finish detaching after the worker returns, so this polls for up to 100 × 20 ms
  // = 2 seconds.
  for (int i = 0; i < 100; ++i) {
    list = RunProcess({"losetup", "-n", "-O", "BACK-FILE", loop_});
    if (list.out.find(image_.filename().string()) == std::string::npos) break;
    usleep(20000);
  }
  EXPECT_EQ(list.out.find(image_.filename().string()), std::string::npos) << list.out;
  // The device is already detached; TearDown must not detach it again, as its name may by then
  // belong to another image.
  loop_.clear();
}

TEST_F(DiskOpsBlockDeviceTest, FormatPromptCloserKeepsTheDesktopOffTheDisksPartitions) {
  auto rules = RootPath() / "rules.d";
  std::filesystem::create_directories(rules);
  {
    // The inner scope ends the closer's life, so the checks after it see what its destructor
    // leaves behind.
    FormatPromptCloser closer(name_, rules);
    ASSERT_TRUE(closer.Running());
    FormatPromptCloser second(name_, rules);
    EXPECT_FALSE(second.Running()) << "one instance at a time";
    std::string rule;
    // The rule file may appear a little after Running() turns true, so this waits up to 2 seconds.
    // Reading up to a null character takes in the whole file, not just its first line.
    for (int i = 0; i < 200 && rule.empty(); ++i) {
      std::ifstream in(rules / "90-kelvara-new-volume.rules");
      std::getline(in, rule, '\0');
      if (rule.empty()) usleep(10000);
    }
    // KERNELS also matches parent devices in udev, so a rule naming the disk covers its partitions
    // too.
    EXPECT_NE(rule.find("KERNELS==\"" + name_ + "\""), std::string::npos) << rule;
    EXPECT_NE(rule.find("ENV{UDISKS_IGNORE}=\"1\""), std::string::npos) << rule;
  }
  EXPECT_TRUE(FormatPromptCloser::Idle());
  EXPECT_FALSE(std::filesystem::exists(rules / "90-kelvara-new-volume.rules"));
}

}  // namespace
}  // namespace kelvara::testing
