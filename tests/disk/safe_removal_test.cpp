#include "disk/safe_removal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "../platform/mount_test_support.h"
#include "disk/disk_logout.h"
#include "disk/initialise_disk.h"
#include "disk/new_volume.h"
#include "diskops_support.h"
#include "platform/message_catalogue.h"
#include "platform/mount_backends.h"
#include "platform/mount_manager.h"

namespace kelvara::testing {
namespace {

using SafeRemovalTest = MachineRootTest;

bool Attached(const MachineRoot& root, uint32_t disk) {
  VirtualDiskSpec spec;
  EXPECT_EQ(VirtualDisks(root).Load(disk, &spec), ERROR_SUCCESS);
  return spec.attached;
}

TEST_F(SafeRemovalTest, EjectsAVirtualUsbDiskWhichComesBackWhenAttached) {
  uint32_t disk = AddVirtualDisk(32 * kMiB);
  EXPECT_FALSE(FindDiskDeviceInstance(disk).empty());
  RecordingSink sink;
  TestHost host;
  ASSERT_TRUE(StartSafeRemoval(TargetOf(disk), host, FastServices(), sink));
  EXPECT_EQ(host.popupTexts, std::vector<uint32_t>{364});
  EXPECT_TRUE(host.questions.empty());  // no driver: nothing to log out, no question
  EXPECT_EQ(sink.commands, (std::vector<uint32_t>{kFrameEjectSucceeded, kFrameRefresh, kFrameCloseBusyPopup}));
  EXPECT_FALSE(Attached(Machine(), disk));
  EXPECT_TRUE(FindDiskDeviceInstance(disk).empty());
  std::unique_ptr<PhysicalDrive> drive;
  EXPECT_EQ(PhysicalDrive::Open(disk, kDriveRead, &drive), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(VirtualDisks(Machine()).SetAttached(disk, true), ERROR_SUCCESS);
  EXPECT_EQ(PhysicalDrive::Open(disk, kDriveRead, &drive), ERROR_SUCCESS);
}

TEST_F(SafeRemovalTest, AnotherOpenerVetoesTheEjectFourTimes) {
  uint32_t disk = AddVirtualDisk(32 * kMiB);
  std::unique_ptr<PhysicalDrive> holder;
  ASSERT_EQ(PhysicalDrive::Open(disk, kDriveRead, &holder), ERROR_SUCCESS);
  auto services = FastServices();
  int attempts = 0;
  auto eject = services.ejectDisk;
  services.ejectDisk = [&](uint32_t n) {
    ++attempts;
    return eject(n);
  };
  RecordingSink sink;
  SafeRemovalWorker(SafeRemovalRequest{TargetOf(disk)}, services, sink);
  EXPECT_EQ(attempts, kEjectAttempts);
  EXPECT_EQ(sink.commands, (std::vector<uint32_t>{kFrameEjectVetoed, kFrameRefresh, kFrameCloseBusyPopup}));
  EXPECT_TRUE(Attached(Machine(), disk));
}

TEST_F(SafeRemovalTest, OnlyUsbDisksAndNoEjectUnderAMountedSecureVolume) {
  uint32_t fixed = AddVirtualDisk(32 * kMiB, 512, false);
  RecordingSink sink;
  TestHost host;
  EXPECT_FALSE(StartSafeRemoval(TargetOf(fixed), host, FastServices(), sink));
  EXPECT_TRUE(host.popupTexts.empty());

  uint32_t usb = AddVirtualDisk(32 * kMiB);
  std::vector<MountedSecureVolume> table = {{'Q', usb, kMiB, 0, 0}, {'R', usb, kMiB, 0x0100007F, 20000}};
  auto services = FastServices();
  std::vector<char> dismounted;
  services.readMountTable = [&](std::vector<MountedSecureVolume>* out) {
    *out = table;
    return true;
  };
  services.dismountDrive = [&](char letter) {
    dismounted.push_back(letter);
    return 157;  // busy: the letter stays
  };
  host.answerYes = false;
  EXPECT_FALSE(StartSafeRemoval(TargetOf(usb), host, services, sink));
  EXPECT_EQ(host.questions, std::vector<std::string>{GetMessageText(365)});
  EXPECT_TRUE(dismounted.empty());
  host.answerYes = true;
  EXPECT_FALSE(StartSafeRemoval(TargetOf(usb), host, services, sink));
  EXPECT_EQ(dismounted, std::vector<char>{'Q'});  // the remote volume R is not this disk's
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0], "(Q:) 드라이브를 로그아웃 할 수 없습니다.(157)");
  EXPECT_TRUE(host.popupTexts.empty());
  EXPECT_TRUE(Attached(Machine(), usb));
}

class SafeRemovalMountTest : public MountingTest {};

TEST_F(SafeRemovalMountTest, DismountsTheDisksVolumesAndAnOpenFileVetoes) {
  if (auto why = WhyNoFuseMounts(); !why.empty()) GTEST_SKIP() << why;
  uint32_t disk = AddVirtualDisk(64 * kMiB);
  {
    RecordingSink sink;
    InitialiseRequest init;
    init.target.diskNumber = disk;
    InitialiseDiskWorker(init, FastServices(), sink);
    NewVolumeRequest request;
    request.target = TargetOf(disk, false, 0, 64 * kMiB);
    request.size = 20 * kMiB;
    NewVolumeWorker(request, FastServices(), sink);
    ASSERT_FALSE(sink.hasError) << sink.error.text;
  }
  auto services = FastServices();
  std::string letters = services.lettersOfDisk(disk);
  ASSERT_EQ(letters.size(), 1u);
  auto mountPoint = Machine().DriveMountPoint(letters[0]);
  ASSERT_TRUE(IsMountPoint(mountPoint));

  {  // A file open on the volume: the dismount fails, the eject is vetoed.
    int fd = ::open((mountPoint / "open.txt").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    RecordingSink sink;
    SafeRemovalWorker(SafeRemovalRequest{TargetOf(disk)}, services, sink);
    ::close(fd);
    EXPECT_EQ(sink.commands.front(), kFrameEjectVetoed);
    EXPECT_TRUE(Attached(Machine(), disk));
  }
  ScanVolumes();
  RecordingSink sink;
  SafeRemovalWorker(SafeRemovalRequest{TargetOf(disk)}, services, sink);
  EXPECT_EQ(sink.commands.front(), kFrameEjectSucceeded);
  EXPECT_FALSE(IsMountPoint(mountPoint));
  EXPECT_FALSE(Attached(Machine(), disk));
}

TEST_F(SafeRemovalTest, DiskLogoutWithoutADriverOrForAnotherDisk) {
  uint32_t disk = AddVirtualDisk(32 * kMiB);
  int asked = 0;
  auto ask = [&] {
    ++asked;
    return true;
  };
  DiskOpServices none = FastServices();
  EXPECT_EQ(LogoutSecureVolumesOfDisk(disk, ask, none).result, DiskLogoutResult::kDone);
  DiskOpServices services = FastServices();
  services.readMountTable = [](std::vector<MountedSecureVolume>* out) {
    *out = {{'Q', 9, kMiB, 0, 0}};
    return true;
  };
  services.dismountDrive = [](char) { return 0; };
  EXPECT_EQ(LogoutSecureVolumesOfDisk(disk, ask, services).result, DiskLogoutResult::kDone);
  EXPECT_EQ(LogoutSecureVolumesOfDisk(55, ask, services).result, DiskLogoutResult::kDone);  // no such disk
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace kelvara::testing
