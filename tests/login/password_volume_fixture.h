// A virtual disk with one partition entry (MBR type 0x12, or GPT basic data with the secure
// attribute bits) that holds a real secure volume, selected the way the disk map selects it:
// the inventory's record with the header's fields filled in. Shared by the password change and
// properties tests.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk_op_selection.h"
#include "driverctl/volume_formatter.h"
#include "login/login_dialog.h"
#include "login/volume_properties.h"
#include "machine_root_fixture.h"
#include "platform/drive_layout.h"
#include "platform/physical_drive.h"
#include "platform/virtual_disk.h"
#include "securevol/secure_header.h"

namespace kelvara::testing {

inline constexpr uint64_t kMiB = 1ull << 20;

struct TestSecureVolume {
  uint32_t disk = 0;
  uint32_t style = kStyleMbr;
  uint32_t sectorSize = 512;
  uint64_t start = kMiB;
  uint64_t length = 24 * kMiB;
};

struct VolumeOptions {
  std::string password = "first#pass1";
  std::string aliasAnsi;
  uint8_t cipher = 1;
  uint8_t ratio = 0;
  uint32_t style = kStyleMbr;
  uint32_t sectorSize = 512;
};

class SecureVolumeDialogTest : public MachineRootTest {
 protected:
  TestSecureVolume MakeVolume(const VolumeOptions& o = {}) {
    TestSecureVolume v;
    v.style = o.style;
    v.sectorSize = o.sectorSize;
    v.disk = AddVirtualDisk(40 * kMiB, o.sectorSize, false);
    std::unique_ptr<PhysicalDrive> drive;
    EXPECT_EQ(PhysicalDrive::Open(v.disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
    if (!drive) return v;
    CreateDiskRequest create;
    create.style = o.style;
    create.mbrSignature = 0x1234ABCD;
    EXPECT_EQ(CreateDisk(*drive, create), ERROR_SUCCESS);
    DriveLayout layout;
    EXPECT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
    PartitionEntry e;
    e.style = o.style;
    e.startingOffset = v.start;
    e.partitionLength = v.length;
    e.rewritePartition = true;
    if (o.style == kStyleMbr) {
      e.mbr.partitionType = kMbrTypeSecureVolume;
      if (layout.entries.empty()) layout.entries.resize(4);
      layout.entries[0] = e;
    } else {
      e.gpt.partitionType = kGptTypeBasicData;
      e.gpt.partitionId.bytes[0] = 0x42;
      e.gpt.attributes = 0xC000000000000001ull;
      e.gpt.name = MakeGptName("NORV Secret data partition");
      layout.entries.push_back(e);
    }
    EXPECT_EQ(SetDriveLayout(*drive, layout), ERROR_SUCCESS);
    std::string password = o.password;
    WinError err = ERROR_SUCCESS;
    EXPECT_EQ(CreateSecureHeader(v.disk, drive.get(), drive->Geometry().sizeBytes, v.start, v.length, o.aliasAnsi,
                                 password.data(), o.cipher, o.ratio, o.sectorSize, &err, nullptr, nullptr, FormatVolume),
              1)
        << "error " << err;
    return v;
  }

  // The disk map's selection of the volume: the inventory's record plus the header's fields, and
  // the letter the driver's mount table gives a logged-in volume.
  VolumeSelection Select(const TestSecureVolume& v, char letter = 0) {
    VolumeSelection s;
    std::memset(&s, 0, sizeof s);
    EXPECT_TRUE(SelectDiskItem(v.disk, SelectWhat::kRecordAt, v.start, &s));
    SecureHeaderInfo info;
    EXPECT_EQ(ReadSecureHeader(LocationOfSelection(s), nullptr, &info, nullptr), 1);
    s.record.secureVolume = 1;
    s.record.cipherId = info.cipherId;
    s.record.encryptionRatio = info.encryptionRatio;
    s.record.creationTime = info.creationTime;
    std::memcpy(s.record.alias, info.alias, sizeof s.record.alias);
    std::memcpy(s.record.volumeId, info.volumeId, sizeof s.record.volumeId);
    s.record.driveLetter = static_cast<uint8_t>(letter);
    return s;
  }

  std::vector<uint8_t> Image(const TestSecureVolume& v) const {
    std::ifstream f(VirtualDisks(Machine()).ImagePath(v.disk), std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(static_cast<size_t>(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  // Sector numbers (relative to the partition start) in which the two images differ, and whether
  // anything outside the partition differs.
  static std::vector<uint64_t> ChangedSectors(const TestSecureVolume& v, const std::vector<uint8_t>& before,
                                              const std::vector<uint8_t>& after, bool* outside) {
    std::vector<uint64_t> sectors;
    *outside = before.size() != after.size();
    const size_t size = std::min(before.size(), after.size());
    for (size_t i = 0; i < size; i += v.sectorSize) {
      size_t n = std::min<size_t>(v.sectorSize, size - i);
      if (std::memcmp(before.data() + i, after.data() + i, n) == 0) continue;
      if (i < v.start || i >= v.start + v.length) *outside = true;
      else sectors.push_back((i - v.start) / v.sectorSize);
    }
    return sectors;
  }

  static bool Opens(const VolumeSelection& s, const std::string& password) {
    std::string copy = password;
    return ReadSecureHeader(LocationOfSelection(s), copy.data(), nullptr, nullptr) == 1;
  }

  void SetReadOnly(uint32_t disk) {
    VirtualDisks disks(Machine());
    VirtualDiskSpec spec;
    ASSERT_EQ(disks.Load(disk, &spec), ERROR_SUCCESS);
    spec.readOnly = true;
    ASSERT_EQ(disks.Save(disk, spec), ERROR_SUCCESS);
  }

  // Shortens the partition entry by one MiB: the selection taken before no longer matches.
  void ShortenPartition(const TestSecureVolume& v) {
    std::unique_ptr<PhysicalDrive> drive;
    ASSERT_EQ(PhysicalDrive::Open(v.disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
    DriveLayout layout;
    ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
    for (auto& e : layout.entries)
      if (e.partitionNumber && e.startingOffset == v.start) e.partitionLength -= kMiB, e.rewritePartition = true;
    ASSERT_EQ(SetDriveLayout(*drive, layout), ERROR_SUCCESS);
  }
};

}  // namespace kelvara::testing
