// The disk inventory on real image disks (tables from sfdisk or from our writer) and on
// in-memory drives where a disk has to misbehave (failing reads, 520-byte sectors).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "disk/classification.h"
#include "disk/inventory.h"
#include "machine_root_fixture.h"
#include "platform/drive_layout.h"
#include "platform/drive_letters.h"
#include "platform/registry_hive.h"
#include "platform/system_info.h"
#include "platform/virtual_disk.h"

namespace kelvara {
namespace {

// A copy of a packed field, for assertions (which take references).
template <typename T>
T V(T value) {
  return value;
}

using testing::RunProcess;
constexpr uint64_t kMiB = 1ull << 20;

// A drive held in memory, for disks that must misbehave.
class MemoryDrive final : public PhysicalDrive {
 public:
  MemoryDrive(uint32_t number, uint64_t size, uint32_t sector)
      : PhysicalDrive(number, kDriveReadWrite), bytes_(size), sector_(sector) {}
  DiskGeometry Geometry() const override { return {bytes_.size(), sector_}; }
  StorageDescriptor Storage() const override { return {kBusSata, "Mem", "Disk", false}; }
  DiskAttributes Attributes() const override { return {}; }
  WinError Flush() override { return ERROR_SUCCESS; }
  std::function<WinError(uint64_t offset)> failRead;

 protected:
  WinError RawRead(uint64_t offset, void* buffer, size_t length) override {
    if (failRead)
      if (WinError err = failRead(offset)) return err;
    std::memcpy(buffer, bytes_.data() + offset, length);
    return ERROR_SUCCESS;
  }
  WinError RawWrite(uint64_t offset, const void* buffer, size_t length) override {
    std::memcpy(bytes_.data() + offset, buffer, length);
    return ERROR_SUCCESS;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t sector_;
};

PartitionEntry MbrEntry(uint64_t start, uint64_t length, uint8_t type) {
  PartitionEntry e;
  e.style = kStyleMbr;
  e.startingOffset = start;
  e.partitionLength = length;
  e.rewritePartition = true;
  e.mbr.partitionType = type;
  return e;
}

PartitionEntry GptEntry(uint64_t start, uint64_t length, const Guid& type, uint8_t id) {
  PartitionEntry e;
  e.style = kStyleGpt;
  e.startingOffset = start;
  e.partitionLength = length;
  e.rewritePartition = true;
  e.gpt.partitionType = type;
  e.gpt.partitionId.bytes.fill(id);
  e.gpt.name = MakeGptName("Basic data partition");
  return e;
}

class InventoryTest : public testing::MachineRootTest {
 protected:
  uint32_t NewDisk(uint64_t size, uint32_t sector = 512) { return AddVirtualDisk(size, sector, false); }
  std::string Image(uint32_t n) { return VirtualDisks(Machine()).ImagePath(n).string(); }

  std::unique_ptr<DiskRecord> Read(uint32_t n, bool* listed = nullptr) {
    DiskInventory inventory;
    inventory.BuildVolumeExtentTable();
    auto record = std::make_unique<DiskRecord>();
    std::memset(record.get(), 0, sizeof(DiskRecord));
    bool ok = inventory.ReadDisk(n, record.get());
    if (listed) *listed = ok;
    else EXPECT_TRUE(ok) << "disk " << n << " is not listed";
    return record;
  }
  // MBR disk with the given primary slots (and more entries, for logical drives).
  void WriteMbr(uint32_t n, const std::vector<PartitionEntry>& entries, uint32_t signature = 0x5EED5EED) {
    std::unique_ptr<PhysicalDrive> drive;
    ASSERT_EQ(PhysicalDrive::Open(n, kDriveReadWrite, &drive), ERROR_SUCCESS);
    CreateDiskRequest create;
    create.mbrSignature = signature;
    ASSERT_EQ(CreateDisk(*drive, create), ERROR_SUCCESS);
    DriveLayout layout;
    ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i >= layout.entries.size()) layout.entries.resize(i + 1, MbrEntry(0, 0, 0));
      layout.entries[i] = entries[i];
    }
    ASSERT_EQ(SetDriveLayout(*drive, layout), ERROR_SUCCESS);
  }
  void SetWindowsVersion(const char* version) {
    std::shared_ptr<RegistryHive> hive;
    ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
    ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, kPlatformSettingsKey), ERROR_SUCCESS);
    ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, kPlatformSettingsKey, "WindowsVersion", REG_SZ, version,
                             std::strlen(version) + 1),
              ERROR_SUCCESS);
  }
};

TEST_F(InventoryTest, RawDiskHasStyleRawBothTableFlagsAndNoRecords) {
  uint32_t n = NewDisk(64 * kMiB);
  auto r = Read(n);
  EXPECT_EQ(V(r->header.diskNumber), n);
  EXPECT_EQ(V(r->header.partitionStyle), 2u);
  EXPECT_EQ(V(r->header.shortTable), 1);
  EXPECT_EQ(V(r->header.noTable), 1);
  EXPECT_EQ(V(r->header.empty), 0);
  EXPECT_EQ(V(r->recordCount), 0u);
  EXPECT_EQ(V(r->header.diskSizeBytes), 64 * kMiB);
  EXPECT_EQ(V(r->header.bytesPerSector), 512u);
  EXPECT_EQ(V(r->header.busType), kBusSata);
  EXPECT_STREQ(r->deviceName, "Kelvara-Virtual Disk");
  EXPECT_EQ(V(DiskStatusLabel(r->header)), "초기화 안됨");
}

// The device name is the vendor text followed by "-" when there is one, then the product text,
// cut to 32 bytes; a disk without vendor text (an NVMe or virtio disk) gets no leading dash.
TEST_F(InventoryTest, DeviceNameHasTheDashOnlyAfterAVendorText) {
  struct Case {
    const char* vendor;
    const char* product;
    const char* name;
  } cases[] = {
      {"ATA", "Model 7", "ATA-Model 7"},
      {"", "Samsung SSD 970 EVO Plus 1TB", "Samsung SSD 970 EVO Plus 1TB"},
      {"Vendor", "", "Vendor-"},
      {"", "", ""},
      {"SanDisk", "Ultra Fit USB 3.1 Flash Drive 64G", "SanDisk-Ultra Fit USB 3.1 Flash "},
      {"", "A product name that is longer than thirty-two bytes", "A product name that is longer th"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + "|" + c.product);
    uint32_t n = NewDisk(64 * kMiB);
    VirtualDisks disks(Machine());
    VirtualDiskSpec spec;
    ASSERT_EQ(disks.Load(n, &spec), ERROR_SUCCESS);
    spec.vendor = c.vendor;
    spec.product = c.product;
    ASSERT_EQ(disks.Save(n, spec), ERROR_SUCCESS);
    auto r = Read(n);
    EXPECT_EQ(std::string(r->deviceName, strnlen(r->deviceName, sizeof r->deviceName)), c.name);
    EXPECT_EQ(r->deviceName[32], 0);
  }
}

TEST_F(InventoryTest, EmptyMbrIsOneUnallocatedRegionThatTakesAWholeDiskVolumesLetter) {
  uint32_t n = NewDisk(64 * kMiB);
  WriteMbr(n, {});
  auto r = Read(n);
  EXPECT_EQ(V(r->header.partitionStyle), 0u);
  EXPECT_EQ(V(r->header.shortTable), 0);
  EXPECT_EQ(V(r->header.noTable), 0);
  EXPECT_EQ(V(r->header.empty), 1);
  ASSERT_EQ(V(r->recordCount), 1u);
  EXPECT_EQ(V(r->records[0].startingOffset), 0u);
  EXPECT_EQ(V(r->records[0].partitionLength), 64 * kMiB);
  EXPECT_EQ(V(r->records[0].partitionNumber), 0u);
  EXPECT_EQ(V(r->records[0].driveLetter), 0);

  ASSERT_EQ(DefineDriveLetter('G', VolumeIdentity::WholeDisk(n)), ERROR_SUCCESS);
  r = Read(n);
  ASSERT_EQ(V(r->recordCount), 1u);
  EXPECT_EQ(V(r->records[0].driveLetter), 'G');
}

TEST_F(InventoryTest, OnlyGapsOfAtLeastTenMebibytesAreListed) {
  for (uint64_t gap : {10 * kMiB - 512, 10 * kMiB}) {
    uint64_t aStart = kMiB, aLength = 10 * kMiB, bStart = aStart + aLength + gap, bLength = 4 * kMiB;
    uint32_t n = NewDisk(bStart + bLength + kMiB);
    WriteMbr(n, {MbrEntry(aStart, aLength, 7), MbrEntry(bStart, bLength, 7)});
    auto r = Read(n);
    SCOPED_TRACE("gap of " + std::to_string(gap) + " bytes");
    if (gap < 10 * kMiB) {
      ASSERT_EQ(V(r->recordCount), 2u);
    } else {
      ASSERT_EQ(V(r->recordCount), 3u);
      EXPECT_EQ(V(r->records[1].partitionNumber), 0u);
      EXPECT_EQ(V(r->records[1].startingOffset), aStart + aLength);
      EXPECT_EQ(V(r->records[1].partitionLength), gap);
      EXPECT_EQ(V(r->records[1].logical), 0);
    }
    EXPECT_EQ(V(r->records[0].partitionNumber), 1u);
    EXPECT_EQ(V(r->records[r->recordCount - 1].startingOffset), bStart);
  }
}

TEST_F(InventoryTest, EmptyExtendedPartitionIsOneLogicalUnallocatedRegion) {
  uint32_t n = NewDisk(64 * kMiB);
  WriteMbr(n, {MbrEntry(kMiB, 8 * kMiB, 7), MbrEntry(12 * kMiB, 20 * kMiB, 0x0F)});
  auto r = Read(n);
  EXPECT_EQ(V(r->header.empty), 0);
  ASSERT_EQ(V(r->recordCount), 3u);
  EXPECT_EQ(V(r->records[0].partitionNumber), 1u);
  EXPECT_EQ(V(r->records[1].partitionNumber), 0u);
  EXPECT_EQ(V(r->records[1].startingOffset), 12 * kMiB);
  EXPECT_EQ(V(r->records[1].partitionLength), 20 * kMiB);
  EXPECT_EQ(V(r->records[1].logical), 1);
  EXPECT_EQ(V(r->records[2].startingOffset), 32 * kMiB);  // the rest of the disk
  EXPECT_EQ(V(r->records[2].logical), 0);
}

TEST_F(InventoryTest, SfdiskLogicalDrivesGetLogicalFlagsLettersAndFreeSpace) {
  if (!testing::HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk (package fdisk) is not installed";
  uint32_t n = NewDisk(128 * kMiB);
  auto sf = RunProcess({"sfdisk", "-q", Image(n)},
                       "label: dos\nlabel-id: 0x0badcafe\n"
                       "start=2048, size=40960, type=7, bootable\n"
                       "start=43008, size=163840, type=f\n"
                       "start=45056, size=20480, type=7\n"
                       "start=88064, size=20480, type=b\n");
  ASSERT_EQ(sf.exitCode, 0) << sf.err;
  ASSERT_EQ(DefineDriveLetter('E', VolumeIdentity::MbrPartition(0x0badcafe, 45056ull * 512)), ERROR_SUCCESS);
  ASSERT_EQ(DefineDriveLetter('F', VolumeIdentity::MbrPartition(0x0badcafe, 2048ull * 512)), ERROR_SUCCESS);
  ASSERT_EQ(DefineDriveLetter('H', VolumeIdentity::MbrPartition(0x11111111, 2048ull * 512)), ERROR_SUCCESS);  // another disk's
  auto r = Read(n);
  // primary, logical, gap between the logical drives, logical, tail of the extended, tail of the disk
  struct Expect {
    uint64_t startLba, sectors;
    uint32_t number;
    uint8_t logical;
    uint8_t letter;
  } expected[] = {
      {2048, 40960, 1, 0, 'F'}, {45056, 20480, 2, 1, 'E'},  {65536, 22528, 0, 1, 0},
      {88064, 20480, 3, 1, 0},  {108544, 98304, 0, 1, 0},   {206848, 55296, 0, 0, 0},
  };
  ASSERT_EQ(V(r->recordCount), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(V(r->records[i].startingOffset), expected[i].startLba * 512);
    EXPECT_EQ(V(r->records[i].partitionLength), expected[i].sectors * 512);
    EXPECT_EQ(V(r->records[i].partitionNumber), expected[i].number);
    EXPECT_EQ(V(r->records[i].logical), expected[i].logical);
    EXPECT_EQ(V(r->records[i].driveLetter), expected[i].letter);
  }
  EXPECT_EQ(r->records[0].MbrType(), 7);
  EXPECT_EQ(r->records[0].MbrBootIndicator(), 1);
  EXPECT_EQ(r->records[0].MbrRecognized(), 1);
  EXPECT_EQ(r->records[0].MbrHiddenSectors(), 2048u);
  EXPECT_EQ(r->records[3].MbrType(), 0x0B);
  EXPECT_EQ(r->records[3].MbrHiddenSectors(), 2048u);  // relative to its extended boot record
}

TEST_F(InventoryTest, DynamicDiskIsOneMarkedRecordWithoutLetters) {
  uint32_t n = NewDisk(64 * kMiB);
  WriteMbr(n, {MbrEntry(kMiB, 8 * kMiB, 7), MbrEntry(16 * kMiB, 32 * kMiB, kDynamicDiskMark)});
  ASSERT_EQ(DefineDriveLetter('G', VolumeIdentity::WholeDisk(n)), ERROR_SUCCESS);
  auto r = Read(n);
  EXPECT_EQ(V(r->header.dynamic), 1);
  EXPECT_EQ(V(r->header.empty), 1);
  ASSERT_EQ(V(r->recordCount), 1u);
  EXPECT_EQ(V(r->records[0].tableEntry[0]), 0x42);
  EXPECT_EQ(V(r->records[0].startingOffset), 0u);
  EXPECT_EQ(V(r->records[0].partitionLength), 64 * kMiB);
  EXPECT_EQ(V(r->records[0].driveLetter), 0);
  EXPECT_EQ(V(r->records[0].partitionNumber), 0u);
}

TEST_F(InventoryTest, RemovableDisksAreNotListed) {
  uint32_t n = AddVirtualDisk(64 * kMiB, 512, true);
  bool listed = true;
  Read(n, &listed);
  EXPECT_FALSE(listed);
}

TEST_F(InventoryTest, SectorNotFoundDropsTheDiskAndOtherLayoutFailuresKeepIt) {
  for (WinError failure : {ERROR_SECTOR_NOT_FOUND, ERROR_CRC}) {
    auto drive = std::make_unique<MemoryDrive>(5, 64 * kMiB, 512);
    CreateDiskRequest create;
    create.style = kStyleGpt;
    ASSERT_EQ(CreateDisk(*drive, create), ERROR_SUCCESS);
    // Sector 0 (the style) reads; everything behind it fails.
    drive->failRead = [failure](uint64_t offset) { return offset >= 512 ? failure : ERROR_SUCCESS; };
    MemoryDrive* raw = drive.release();
    DiskInventory inventory([raw](uint32_t, std::unique_ptr<PhysicalDrive>* out) {
      out->reset(raw);
      return ERROR_SUCCESS;
    });
    inventory.BuildVolumeExtentTable();
    auto record = std::make_unique<DiskRecord>();
    std::memset(record.get(), 0, sizeof(DiskRecord));
    bool listed = inventory.ReadDisk(5, record.get());
    SCOPED_TRACE("layout read failing with " + std::to_string(failure));
    if (failure == ERROR_SECTOR_NOT_FOUND) {
      EXPECT_FALSE(listed);
    } else {
      EXPECT_TRUE(listed);
      EXPECT_EQ(V(record->header.partitionStyle), 1u);
      EXPECT_EQ(V(record->recordCount), 0u);
      EXPECT_EQ(V(record->header.empty), 0);
    }
  }
}

TEST_F(InventoryTest, SectorSizeOf4096IsAcceptedAnd520IsRejected) {
  uint32_t n = NewDisk(64 * kMiB, 4096);
  {
    std::unique_ptr<PhysicalDrive> drive;
    ASSERT_EQ(PhysicalDrive::Open(n, kDriveReadWrite, &drive), ERROR_SUCCESS);
    CreateDiskRequest create;
    create.style = kStyleGpt;
    ASSERT_EQ(CreateDisk(*drive, create), ERROR_SUCCESS);
    DriveLayout layout;
    ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
    layout.entries.push_back(GptEntry(kMiB, 16 * kMiB, kGptTypeBasicData, 1));
    ASSERT_EQ(SetDriveLayout(*drive, layout), ERROR_SUCCESS);
  }
  auto r = Read(n);
  EXPECT_EQ(V(r->header.bytesPerSector), 4096u);
  EXPECT_EQ(V(r->header.partitionStyle), 1u);
  ASSERT_EQ(V(r->recordCount), 2u);  // the partition (1 MiB before it is too little to list) and the rest
  EXPECT_EQ(V(r->records[0].startingOffset), kMiB);
  EXPECT_EQ(V(r->records[0].partitionNumber), 1u);
  EXPECT_EQ(V(r->records[1].partitionNumber), 0u);

  DiskInventory odd([](uint32_t, std::unique_ptr<PhysicalDrive>* out) {
    out->reset(new MemoryDrive(9, 520ull * 100000, 520));
    return ERROR_SUCCESS;
  });
  auto record = std::make_unique<DiskRecord>();
  std::memset(record.get(), 0, sizeof(DiskRecord));
  EXPECT_FALSE(odd.ReadDisk(9, record.get()));
}

TEST_F(InventoryTest, AGptWithMoreUsedEntriesThanARecordHoldsStopsAt128) {
  uint32_t n = NewDisk(200 * kMiB);
  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(PhysicalDrive::Open(n, kDriveReadWrite, &drive), ERROR_SUCCESS);
  CreateDiskRequest create;
  create.style = kStyleGpt;
  create.maxPartitionCount = 256;
  ASSERT_EQ(CreateDisk(*drive, create), ERROR_SUCCESS);
  DriveLayout layout;
  ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
  for (int i = 0; i < 140; ++i)
    layout.entries.push_back(GptEntry((1 + static_cast<uint64_t>(i)) * kMiB, kMiB, kGptTypeBasicData, static_cast<uint8_t>(i)));
  ASSERT_EQ(SetDriveLayout(*drive, layout), ERROR_SUCCESS);
  drive.reset();
  auto r = Read(n);
  EXPECT_EQ(V(r->recordCount), 128u);
  EXPECT_EQ(V(r->records[127].partitionNumber), 128u);
  for (uint32_t i = 0; i < 128; ++i) ASSERT_NE(V(r->records[i].partitionNumber), 0u);
}

TEST_F(InventoryTest, BeforeVistaAGptDiskShowsItsProtectivePartitionWithStyleGpt) {
  uint32_t n = NewDisk(64 * kMiB);
  {
    std::unique_ptr<PhysicalDrive> drive;
    ASSERT_EQ(PhysicalDrive::Open(n, kDriveReadWrite, &drive), ERROR_SUCCESS);
    CreateDiskRequest create;
    create.style = kStyleGpt;
    ASSERT_EQ(CreateDisk(*drive, create), ERROR_SUCCESS);
  }
  SetWindowsVersion("5.1");
  auto r = Read(n);
  EXPECT_EQ(V(r->header.partitionStyle), 1u);
  ASSERT_EQ(V(r->recordCount), 1u);
  EXPECT_EQ(r->records[0].MbrType(), 0xEE);
  EXPECT_EQ(V(r->records[0].partitionNumber), 1u);
  LabelContext context = CurrentLabelContext();
  EXPECT_FALSE(context.vistaOrLater);
  RecordLabels labels = LabelRecord(r->header, r->records[0], context);
  EXPECT_EQ(labels.title, "GPT 보호 파티션");
  EXPECT_EQ(labels.status, "GPT 보호 파티션");
  VolumeSelection selection = MakeSelection(*r, 0, context);
  ActionFlags flags = ComputeActionFlags(&selection, CurrentActionContext(false)).flags;
  EXPECT_EQ(flags[kActionNewVolume], 0);
  EXPECT_EQ(flags[kActionDeleteVolume], 0);
}

TEST_F(InventoryTest, DiskAttributesCountFromWindows7On) {
  uint32_t n = NewDisk(64 * kMiB);
  VirtualDisks disks(Machine());
  VirtualDiskSpec spec;
  ASSERT_EQ(disks.Load(n, &spec), ERROR_SUCCESS);
  spec.offline = true;
  spec.readOnly = true;
  ASSERT_EQ(disks.Save(n, spec), ERROR_SUCCESS);
  auto r = Read(n);
  EXPECT_EQ(V(r->header.offline), 1);
  EXPECT_EQ(V(r->header.readOnly), 1);
  EXPECT_EQ(V(DiskStatusLabel(r->header)), "초기화 안됨");  // no table comes first
  SetWindowsVersion("6.0");
  r = Read(n);
  EXPECT_EQ(V(r->header.offline), 0);
  EXPECT_EQ(V(r->header.readOnly), 0);
}

TEST_F(InventoryTest, SelectionStaysCurrentUntilTheDiskChanges) {
  uint32_t n = NewDisk(64 * kMiB);
  WriteMbr(n, {MbrEntry(kMiB, 16 * kMiB, 7), MbrEntry(30 * kMiB, 16 * kMiB, 7)});
  auto r = Read(n);
  LabelContext context;
  VolumeSelection second = MakeSelection(*r, 1, context);
  ASSERT_EQ(V(second.record.partitionNumber), 0u);  // the gap between the two
  VolumeSelection third = MakeSelection(*r, 2, context);
  VolumeSelection whole = MakeSelection(*r, -1, context);
  EXPECT_TRUE(IsSelectionCurrent(second));
  EXPECT_TRUE(IsSelectionCurrent(third));
  EXPECT_TRUE(IsSelectionCurrent(whole));
  // The second partition goes: its record is stale, the disk as a whole is not.
  WriteMbr(n, {MbrEntry(kMiB, 16 * kMiB, 7)});
  EXPECT_FALSE(IsSelectionCurrent(third));
  EXPECT_TRUE(IsSelectionCurrent(whole));
  VolumeSelection gone = whole;
  gone.disk.diskNumber = 77;
  EXPECT_FALSE(IsSelectionCurrent(gone));
  VolumeSelection resized = whole;
  resized.disk.diskSizeBytes += 512;
  EXPECT_FALSE(IsSelectionCurrent(resized));
}

TEST_F(InventoryTest, RawRecordBytesSitAtTheirWireOffsets) {
  if (!testing::HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk (package fdisk) is not installed";
  uint32_t n = NewDisk(64 * kMiB);
  auto sf = RunProcess({"sfdisk", "-q", Image(n)},
                       "label: gpt\nstart=2048, size=20480, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
                       "uuid=01234567-89AB-CDEF-0123-456789ABCDEF, name=\"Basic data partition\"\n");
  ASSERT_EQ(sf.exitCode, 0) << sf.err;
  auto out = testing::RunKelvaractl({"list", "--raw", std::to_string(n)});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  const std::string& b = out.out;
  ASSERT_EQ(b.size(), 59585u);
  auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, b.data() + o, 4); return v; };
  auto u64 = [&](size_t o) { uint64_t v; std::memcpy(&v, b.data() + o, 8); return v; };
  EXPECT_EQ(u32(0), n);
  EXPECT_EQ(u32(4), 1u);
  EXPECT_EQ(u64(14), 64 * kMiB);
  EXPECT_EQ(u32(22), 512u);
  EXPECT_EQ(static_cast<uint8_t>(b[26]), kBusSata);
  EXPECT_EQ(b.substr(28, 20), "Kelvara-Virtual Disk");
  EXPECT_EQ(b[60], '\0');
  EXPECT_EQ(u32(61), 2u);  // the partition and the rest of the disk
  const size_t rec = 65;
  const uint8_t typeBytes[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  EXPECT_EQ(std::memcmp(b.data() + rec + 1, typeBytes, 16), 0);
  const uint8_t idBytes[16] = {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(std::memcmp(b.data() + rec + 17, idBytes, 16), 0);
  EXPECT_EQ(b[rec + 41], 'B');
  EXPECT_EQ(b[rec + 42], '\0');  // UTF-16
  EXPECT_EQ(u64(rec + 113), 2048u * 512);
  EXPECT_EQ(u64(rec + 121), 20480u * 512);
  EXPECT_EQ(u32(rec + 129), 1u);
  EXPECT_EQ(u64(rec + 465 + 113), 22528u * 512);  // second record: unallocated, partition number 0
  EXPECT_EQ(u32(rec + 465 + 129), 0u);
  for (size_t o = rec + 2 * 465; o < b.size(); ++o) ASSERT_EQ(b[o], '\0') << "byte " << o;
}

TEST_F(InventoryTest, PagingFileAndSystemDriveLetters) {
  EXPECT_EQ(SystemDriveLetter(), 'C');
  EXPECT_EQ(PagingFileDriveLetter(), ' ');
  std::shared_ptr<RegistryHive> hive;
  ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
  ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, kMemoryManagementKey), ERROR_SUCCESS);
  const char empty[] = "\0";
  ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, kMemoryManagementKey, "PagingFiles", REG_MULTI_SZ, empty, 2), ERROR_SUCCESS);
  EXPECT_EQ(PagingFileDriveLetter(), ' ');
  const char value[] = "p:\\pagefile.sys 0 0\0d:\\pagefile.sys\0";
  ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, kMemoryManagementKey, "PagingFiles", REG_MULTI_SZ, value, sizeof value),
            ERROR_SUCCESS);
  EXPECT_EQ(PagingFileDriveLetter(), 'P');
}

TEST_F(InventoryTest, FormatByteSizeDiskMapTexts) {
  struct Case {
    int64_t count;
    bool twoDecimals, forceMb;
    const char* text;
  } cases[] = {
      {0, false, false, "0 KB"},
      {1, false, false, "1 KB"},
      {1536, false, false, "1 KB"},
      {2048, false, false, "2 KB"},
      {(1 << 20) - 1, false, false, "1023 KB"},
      {1 << 20, false, false, "1 MB"},
      {int64_t{1} << 30, false, false, "1.0 GB"},
      {int64_t{1} << 30, true, false, "1.00 GB"},
      {(int64_t{3} << 29), false, false, "1.5 GB"},
      {(int64_t{3} << 39), true, false, "1.50 TB"},
      {(int64_t{3} << 39), false, false, "1.5 TB"},
      {int64_t{5} << 30, false, true, "5120 MB"},
      {-5, false, false, "0 KB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.count, c.twoDecimals, c.forceMb), c.text) << c.count;
}

TEST_F(InventoryTest, SortPartitionRecordsByStartOrByLength) {
  PartitionRecord records[3] = {};
  records[0].startingOffset = 300, records[0].partitionLength = 1;
  records[1].startingOffset = 100, records[1].partitionLength = 3;
  records[2].startingOffset = 200, records[2].partitionLength = 2;
  SortPartitionRecords(records, 3, kSortByStart);
  EXPECT_EQ(V(records[0].startingOffset), 100u);
  EXPECT_EQ(V(records[2].startingOffset), 300u);
  SortPartitionRecords(records, 3, kSortByLength);
  EXPECT_EQ(V(records[0].partitionLength), 1u);
  EXPECT_EQ(V(records[2].partitionLength), 3u);
}

TEST_F(InventoryTest, HasGptHeaderTellsGptFromMbr) {
  uint32_t g = NewDisk(16 * kMiB), m = NewDisk(16 * kMiB);
  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(PhysicalDrive::Open(g, kDriveReadWrite, &drive), ERROR_SUCCESS);
  CreateDiskRequest create;
  create.style = kStyleGpt;
  ASSERT_EQ(CreateDisk(*drive, create), ERROR_SUCCESS);
  EXPECT_TRUE(HasGptHeader(*drive, 512));
  WriteMbr(m, {MbrEntry(kMiB, kMiB, 7)});
  ASSERT_EQ(PhysicalDrive::Open(m, kDriveRead, &drive), ERROR_SUCCESS);
  EXPECT_FALSE(HasGptHeader(*drive, 512));
}

}  // namespace
}  // namespace kelvara
