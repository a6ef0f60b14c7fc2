// The drive-letter table: the Windows value forms under SYSTEM\MountedDevices, the rules for
// defining and removing letters, and how a snapshot resolves letters to disk extents.
#include <gtest/gtest.h>

#include <cstring>

#include "machine_root_fixture.h"
#include "platform/drive_layout.h"
#include "platform/drive_letters.h"
#include "platform/physical_drive.h"
#include "platform/registry_hive.h"

namespace kelvara {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
using DriveLettersTest = testing::MachineRootTest;

std::vector<uint8_t> StoredValue(char letter) {
  std::shared_ptr<RegistryHive> hive;
  EXPECT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  std::string name = std::string("\\DosDevices\\") + letter + ":";
  if (hive->QueryValue(RegRoot::LocalMachine, "SYSTEM\\MountedDevices", name, &type, &data) != ERROR_SUCCESS) return {};
  EXPECT_EQ(type, static_cast<uint32_t>(REG_BINARY));
  return data;
}

TEST_F(DriveLettersTest, IdentitiesAreStoredInTheWindowsValueForms) {
  Guid id;
  ASSERT_TRUE(ParseGuid("{01234567-89ab-cdef-0123-456789abcdef}", &id));
  ASSERT_EQ(DefineDriveLetter('e', VolumeIdentity::MbrPartition(0xA1B2C3D4, 0x100000)), ERROR_SUCCESS);
  ASSERT_EQ(DefineDriveLetter('F', VolumeIdentity::GptPartition(id)), ERROR_SUCCESS);
  ASSERT_EQ(DefineDriveLetter('G', VolumeIdentity::WholeDisk(3)), ERROR_SUCCESS);
  EXPECT_EQ(StoredValue('E'), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0x10, 0, 0, 0, 0, 0}));
  std::vector<uint8_t> gpt = StoredValue('F');
  ASSERT_EQ(gpt.size(), 24u);
  EXPECT_EQ(std::string(gpt.begin(), gpt.begin() + 8), "DMIO:ID:");
  EXPECT_EQ(std::memcmp(gpt.data() + 8, id.bytes.data(), 16), 0);
  std::vector<uint8_t> name = StoredValue('G');
  std::string expected = "\\Device\\Harddisk3\\Partition0";
  ASSERT_EQ(name.size(), expected.size() * 2);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(name[2 * i], static_cast<uint8_t>(expected[i]));
    EXPECT_EQ(name[2 * i + 1], 0);
  }
  auto letters = ReadDriveLetters();
  ASSERT_EQ(letters.size(), 3u);
  EXPECT_EQ(letters[0].letter, 'E');
  EXPECT_TRUE(letters[0].identity == VolumeIdentity::MbrPartition(0xA1B2C3D4, 0x100000));
  EXPECT_TRUE(letters[1].identity == VolumeIdentity::GptPartition(id));
  EXPECT_TRUE(letters[2].identity == VolumeIdentity::WholeDisk(3));

  VolumeIdentity decoded;
  EXPECT_FALSE(VolumeIdentity::Decode({1, 2, 3, 4, 5}, &decoded));
  EXPECT_FALSE(VolumeIdentity::Decode({0x41, 0x00, 0xAC, 0xD5}, &decoded));  // not an ASCII device name
}

TEST_F(DriveLettersTest, ALetterNamesOneVolumeAndAVolumeHasOneLetter) {
  auto a = VolumeIdentity::MbrPartition(1, kMiB), b = VolumeIdentity::MbrPartition(2, kMiB);
  ASSERT_EQ(DefineDriveLetter('E', a), ERROR_SUCCESS);
  EXPECT_EQ(DefineDriveLetter('E', a), ERROR_SUCCESS);  // again: nothing changes
  EXPECT_EQ(DefineDriveLetter('E', b), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(DefineDriveLetter('1', b), ERROR_INVALID_DRIVE);
  ASSERT_EQ(DefineDriveLetter('H', a), ERROR_SUCCESS);  // the volume moves to H:
  EXPECT_EQ(DriveLetterOf(a), 'H');
  EXPECT_TRUE(StoredValue('E').empty());
  EXPECT_EQ(RemoveDriveLetter('H', b), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DriveLetterOf(a), 'H');
  EXPECT_EQ(RemoveDriveLetter('H', a), ERROR_SUCCESS);
  EXPECT_EQ(RemoveDriveLetter('H'), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DriveLetterOf(a), 0);
}

TEST_F(DriveLettersTest, SnapshotResolvesLettersToExtentsOfPresentDisks) {
  uint32_t mbrDisk = AddVirtualDisk(64 * kMiB, 512, false);
  uint32_t gptDisk = AddVirtualDisk(64 * kMiB, 512, false);
  Guid partitionId;
  ASSERT_TRUE(ParseGuid("{11111111-2222-3333-4444-555555555555}", &partitionId));
  {
    std::unique_ptr<PhysicalDrive> drive;
    ASSERT_EQ(PhysicalDrive::Open(mbrDisk, kDriveReadWrite, &drive), ERROR_SUCCESS);
    CreateDiskRequest create;
    create.mbrSignature = 0x5EED0001;
    ASSERT_EQ(CreateDisk(*drive, create), ERROR_SUCCESS);
    DriveLayout layout;
    ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
    layout.entries[0].startingOffset = kMiB;
    layout.entries[0].partitionLength = 16 * kMiB;
    layout.entries[0].mbr.partitionType = 0x07;
    ASSERT_EQ(SetDriveLayout(*drive, layout), ERROR_SUCCESS);

    ASSERT_EQ(PhysicalDrive::Open(gptDisk, kDriveReadWrite, &drive), ERROR_SUCCESS);
    create.style = kStyleGpt;
    ASSERT_EQ(CreateDisk(*drive, create), ERROR_SUCCESS);
    ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
    PartitionEntry e;
    e.style = kStyleGpt;
    e.startingOffset = 2 * kMiB;
    e.partitionLength = 8 * kMiB;
    e.gpt.partitionType = kGptTypeBasicData;
    e.gpt.partitionId = partitionId;
    layout.entries.push_back(e);
    ASSERT_EQ(SetDriveLayout(*drive, layout), ERROR_SUCCESS);
  }
  ASSERT_EQ(DefineDriveLetter('E', VolumeIdentity::MbrPartition(0x5EED0001, kMiB)), ERROR_SUCCESS);
  ASSERT_EQ(DefineDriveLetter('F', VolumeIdentity::GptPartition(partitionId)), ERROR_SUCCESS);
  ASSERT_EQ(DefineDriveLetter('G', VolumeIdentity::WholeDisk(gptDisk)), ERROR_SUCCESS);
  ASSERT_EQ(DefineDriveLetter('K', VolumeIdentity::DeviceName("\\Device\\NorvaultNI\\K")), ERROR_SUCCESS);
  ASSERT_EQ(DefineDriveLetter('M', VolumeIdentity::MbrPartition(0x5EED0001, 40 * kMiB)), ERROR_SUCCESS);  // no such partition
  ASSERT_EQ(DefineDriveLetter('N', VolumeIdentity::WholeDisk(99)), ERROR_SUCCESS);                        // no such disk

  DriveLetterSnapshot snapshot = DriveLetterSnapshot::Take();
  EXPECT_EQ(snapshot.LogicalDrives(), (1u << 4) | (1u << 5) | (1u << 6) | (1u << 10));
  EXPECT_EQ(snapshot.LogicalDriveStrings(), (std::vector<std::string>{"E:\\", "F:\\", "G:\\", "K:\\"}));
  std::vector<VolumeDiskExtent> extents;
  ASSERT_EQ(snapshot.VolumeDiskExtents('e', &extents), ERROR_SUCCESS);
  ASSERT_EQ(extents.size(), 1u);
  EXPECT_EQ(extents[0].diskNumber, mbrDisk);
  EXPECT_EQ(extents[0].startingOffset, kMiB);
  EXPECT_EQ(extents[0].extentLength, 16 * kMiB);
  ASSERT_EQ(snapshot.VolumeDiskExtents('F', &extents), ERROR_SUCCESS);
  EXPECT_EQ(extents[0].diskNumber, gptDisk);
  EXPECT_EQ(extents[0].startingOffset, 2 * kMiB);
  EXPECT_EQ(extents[0].extentLength, 8 * kMiB);
  ASSERT_EQ(snapshot.VolumeDiskExtents('G', &extents), ERROR_SUCCESS);
  EXPECT_EQ(extents[0].startingOffset, 0u);
  EXPECT_EQ(extents[0].extentLength, 64 * kMiB);
  EXPECT_EQ(snapshot.VolumeDiskExtents('K', &extents), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(snapshot.VolumeDiskExtents('M', &extents), ERROR_FILE_NOT_FOUND);
  // Absent volumes keep their letters for when they come back.
  EXPECT_EQ(DriveLetterOf(VolumeIdentity::WholeDisk(99)), 'N');
}

// One MBR partition of 16 MiB at 1 MiB on the disk.
void MakeMbrPartition(uint32_t disk, uint32_t signature) {
  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(PhysicalDrive::Open(disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
  CreateDiskRequest create;
  create.mbrSignature = signature;
  ASSERT_EQ(CreateDisk(*drive, create), ERROR_SUCCESS);
  DriveLayout layout;
  ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
  layout.entries[0].startingOffset = kMiB;
  layout.entries[0].partitionLength = 16 * kMiB;
  layout.entries[0].mbr.partitionType = 0x07;
  ASSERT_EQ(SetDriveLayout(*drive, layout), ERROR_SUCCESS);
}

TEST_F(DriveLettersTest, DriveTypesFollowTheDisksMediaAndTheDriversCharacteristics) {
  uint32_t stick = AddVirtualDisk(32 * kMiB, 512, true);       // removable media (a USB stick)
  uint32_t hardDisk = AddVirtualDisk(32 * kMiB, 512, false);   // fixed media, even on USB
  MakeMbrPartition(stick, 0x51C0FFEE);
  MakeMbrPartition(hardDisk, 0xF1ED0001);
  const std::string removableVolume = "\\Device\\NorvaultNIVolumeK", fixedVolume = "\\Device\\NorvaultNIVolumeL";
  ASSERT_EQ(SetDeviceCharacteristics(removableVolume, kFileRemovableMedia), ERROR_SUCCESS);
  ASSERT_EQ(SetDeviceCharacteristics(fixedVolume, 0), ERROR_SUCCESS);
  EXPECT_EQ(GetDeviceCharacteristics(removableVolume), kFileRemovableMedia);
  EXPECT_EQ(SetDeviceCharacteristics("", 1), ERROR_INVALID_PARAMETER);

  struct Case {
    char letter;
    VolumeIdentity identity;
    uint32_t type;
  };
  const std::vector<Case> cases = {
      {'E', VolumeIdentity::MbrPartition(0x51C0FFEE, kMiB), kDriveTypeRemovable},
      {'F', VolumeIdentity::MbrPartition(0xF1ED0001, kMiB), kDriveTypeFixed},
      {'G', VolumeIdentity::WholeDisk(stick), kDriveTypeRemovable},
      {'H', VolumeIdentity::WholeDisk(hardDisk), kDriveTypeFixed},
      {'K', VolumeIdentity::DeviceName(removableVolume), kDriveTypeRemovable},
      {'L', VolumeIdentity::DeviceName(fixedVolume), kDriveTypeFixed},
      {'M', VolumeIdentity::DeviceName("\\Device\\NorvaultNIVolumeM"), kDriveTypeFixed},  // nothing recorded
      {'N', VolumeIdentity::WholeDisk(99), kDriveTypeNoRootDir},                            // disk absent
  };
  for (const auto& c : cases) ASSERT_EQ(DefineDriveLetter(c.letter, c.identity), ERROR_SUCCESS) << c.letter;
  DriveLetterSnapshot snapshot = DriveLetterSnapshot::Take();
  for (const auto& c : cases) EXPECT_EQ(snapshot.DriveType(c.letter), c.type) << c.letter << ": " << c.identity.Describe();
  EXPECT_EQ(snapshot.DriveType('e'), kDriveTypeRemovable);
  EXPECT_EQ(snapshot.DriveType('Z'), kDriveTypeNoRootDir);  // no letter at all
  EXPECT_EQ(snapshot.DriveType('1'), kDriveTypeNoRootDir);

  // The characteristics go with the device: without them the driver's volume is fixed.
  ASSERT_EQ(RemoveDeviceCharacteristics(removableVolume), ERROR_SUCCESS);
  EXPECT_EQ(RemoveDeviceCharacteristics(removableVolume), ERROR_SUCCESS);
  EXPECT_EQ(GetDriveType('K'), kDriveTypeFixed);
  EXPECT_EQ(GetDriveType('E'), kDriveTypeRemovable);
  EXPECT_EQ(DriveTypeName(kDriveTypeRemovable), "removable");
  EXPECT_EQ(DriveTypeName(kDriveTypeNoRootDir), "no root dir");
}

}  // namespace
}  // namespace kelvara
