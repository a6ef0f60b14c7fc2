#include "disk/partition_edit.h"

#include <gtest/gtest.h>

#include "disk/delete_volume.h"
#include "disk/initialise_disk.h"
#include "diskops_support.h"
#include "platform/message_catalogue.h"

namespace kelvara::testing {
namespace {

using PartitionEditTest = MachineRootTest;
constexpr uint64_t kMiB = 1 << 20;

// A disk with the table that sfdisk makes from the script (512-byte sectors).
uint32_t DiskWithTable(PartitionEditTest& test, uint32_t disk, const MachineRoot& root, const std::string& script) {
  auto r = RunProcess({"sfdisk", "--no-reread", "--no-tell-kernel", ImageOf(root, disk).string()}, script);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  (void)test;
  return disk;
}

PartitionEntry Primary(uint64_t startMiB, uint64_t sizeMiB, uint32_t number, uint8_t type = 0x07) {
  PartitionEntry e;
  e.style = kStyleMbr;
  e.startingOffset = startMiB * kMiB;
  e.partitionLength = sizeMiB * kMiB;
  e.partitionNumber = number;
  e.mbr.partitionType = type;
  return e;
}

TEST_F(PartitionEditTest, MbrInsertionKeepsStartOrderInTheFourSlots) {
  DriveLayout layout;
  layout.style = kStyleMbr;
  layout.entries = {Primary(20, 10, 1), Primary(40, 10, 2), PartitionEntry{}, PartitionEntry{}};
  PartitionEntry before = MakeMbrEntry(layout, 2 * kMiB, 8 * kMiB, false, 512);
  EXPECT_EQ(before.partitionNumber, 3u);
  EXPECT_EQ(before.mbr.hiddenSectors, 2 * kMiB / 512);
  ASSERT_TRUE(InsertMbrEntry(layout, before));
  ASSERT_EQ(layout.entries.size(), 4u);
  EXPECT_EQ(layout.entries[0].startingOffset, 2 * kMiB);
  EXPECT_EQ(layout.entries[1].startingOffset, 20 * kMiB);
  EXPECT_EQ(layout.entries[2].startingOffset, 40 * kMiB);
  EXPECT_EQ(layout.entries[3].partitionNumber, 0u);
  for (const auto& e : layout.entries) EXPECT_TRUE(e.rewritePartition);
  // Between the two: just after the one with the largest start below it.
  ASSERT_TRUE(InsertMbrEntry(layout, MakeMbrEntry(layout, 31 * kMiB, 8 * kMiB, true, 512)));
  EXPECT_EQ(layout.entries[2].startingOffset, 31 * kMiB);
  EXPECT_EQ(layout.entries[2].mbr.partitionType, 0x12);
  EXPECT_EQ(layout.entries[3].startingOffset, 40 * kMiB);
  EXPECT_FALSE(InsertMbrEntry(layout, MakeMbrEntry(layout, 60 * kMiB, 8 * kMiB, true, 512)));
}

TEST_F(PartitionEditTest, GptInsertionInStartOrderWithTheLowestFreeNumber) {
  DriveLayout layout;
  layout.style = kStyleGpt;
  for (auto [start, number] : {std::pair{10ull, 1u}, std::pair{40ull, 3u}}) {
    PartitionEntry e;
    e.style = kStyleGpt;
    e.startingOffset = start * kMiB;
    e.partitionLength = 10 * kMiB;
    e.partitionNumber = number;
    layout.entries.push_back(e);
  }
  Guid id;
  id.bytes[0] = 9;
  PartitionEntry e = MakeGptEntry(layout, 25 * kMiB, 10 * kMiB, true, id);
  EXPECT_EQ(e.partitionNumber, 2u);
  EXPECT_EQ(e.gpt.attributes, 0xC000000000000001ull);
  EXPECT_EQ(GptNameText(e.gpt.name), "NORV Secret data partition");
  EXPECT_EQ(e.gpt.partitionType, kGptTypeBasicData);
  ASSERT_TRUE(InsertGptEntry(layout, e));
  ASSERT_EQ(layout.entries.size(), 3u);
  EXPECT_EQ(layout.entries[1].partitionNumber, 2u);
  EXPECT_EQ(layout.entries[2].partitionNumber, 3u);
  PartitionEntry simple = MakeGptEntry(layout, 60 * kMiB, 10 * kMiB, false, id);
  EXPECT_EQ(simple.partitionNumber, 4u);
  EXPECT_EQ(simple.gpt.attributes, 0u);
  EXPECT_EQ(GptNameText(simple.gpt.name), "Basic data partition");
  layout.entries.resize(128, layout.entries[0]);
  EXPECT_FALSE(InsertGptEntry(layout, simple));
}

TEST_F(PartitionEditTest, AddMbrPartitionWritesATableSfdiskAccepts) {
  if (!HavePartitionTools()) GTEST_SKIP() << "sfdisk, sgdisk and fdisk are needed";
  uint32_t disk = DiskWithTable(*this, AddVirtualDisk(64 * kMiB), Machine(), "label: dos\nstart=40M, size=10M, type=7\n");
  auto image = ImageOf(Machine(), disk);
  WriteImage(image, 11 * kMiB, std::vector<uint8_t>(512, 0xEE));
  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(PhysicalDrive::Open(disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
  DriveLayout layout;
  ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
  RecordingSink sink;
  ASSERT_TRUE(AddMbrPartition(*drive, layout, 11 * kMiB, 20 * kMiB, true, sink));
  drive.reset();
  EXPECT_FALSE(sink.hasError);
  EXPECT_EQ(CheckTable(image, 512, "dos"), "");
  EXPECT_EQ(ReadImage(image, 11 * kMiB, 512), std::vector<uint8_t>(512, 0));  // the new first sector
  DriveLayout now = LayoutOf(disk);
  EXPECT_EQ(now.entries[0].startingOffset, 11 * kMiB);
  EXPECT_EQ(now.entries[0].mbr.partitionType, 0x12);
  EXPECT_EQ(now.entries[1].startingOffset, 40 * kMiB);
  auto dump = RunProcess({"sfdisk", "--dump", image.string()});
  EXPECT_NE(dump.out.find("start=       22528, size=       40960, type=12"), std::string::npos) << dump.out;
}

TEST_F(PartitionEditTest, FourUsedMbrSlotsRefuseANewEntryAndWriteNothing) {
  if (!HavePartitionTools()) GTEST_SKIP() << "sfdisk, sgdisk and fdisk are needed";
  uint32_t disk = DiskWithTable(*this, AddVirtualDisk(128 * kMiB), Machine(),
                                "label: dos\nstart=1M, size=10M, type=7\nstart=11M, size=10M, type=7\n"
                                "start=21M, size=10M, type=7\nstart=31M, size=40M, type=5\nstart=32M, size=10M, type=7\n");
  auto image = ImageOf(Machine(), disk);
  auto before = ReadImage(image, 0, 128 * kMiB);
  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(PhysicalDrive::Open(disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
  DriveLayout layout;
  ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
  RecordingSink sink;
  EXPECT_FALSE(AddMbrPartition(*drive, layout, 80 * kMiB, 20 * kMiB, false, sink));
  drive.reset();
  ASSERT_TRUE(sink.hasError);
  EXPECT_EQ(sink.error.text, GetMessageText(327));
  EXPECT_EQ(sink.error.caption, GetMessageText(317));
  EXPECT_TRUE(ReadImage(image, 0, 128 * kMiB) == before);
}

TEST_F(PartitionEditTest, DeletingTheSecondOfThreePrimariesMovesTheThirdUp) {
  if (!HavePartitionTools()) GTEST_SKIP() << "sfdisk, sgdisk and fdisk are needed";
  uint32_t disk = DiskWithTable(*this, AddVirtualDisk(64 * kMiB), Machine(),
                                "label: dos\nstart=1M, size=10M, type=7\nstart=11M, size=10M, type=12\n"
                                "start=21M, size=10M, type=c\n");
  auto image = ImageOf(Machine(), disk);
  WriteImage(image, 11 * kMiB, std::vector<uint8_t>(4096, 0x4B));  // a header that must stay
  DriveLayout layout = LayoutOf(disk);
  ASSERT_EQ(layout.entries[1].startingOffset, 11 * kMiB);
  RecordingSink sink;
  DeleteRequest request{TargetOf(disk, false, 11 * kMiB, 10 * kMiB, layout.entries[1].partitionNumber)};
  request.target.driveLetter = 0;
  DeleteVolumeWorker(request, FastServices(), sink);
  EXPECT_FALSE(sink.hasError) << sink.error.text;
  EXPECT_EQ(sink.commands, (std::vector<uint32_t>{kFrameRefresh, kFrameCloseBusyPopup}));
  EXPECT_EQ(CheckTable(image, 512, "dos"), "");
  layout = LayoutOf(disk);
  EXPECT_EQ(layout.entries[0].startingOffset, 1 * kMiB);
  EXPECT_EQ(layout.entries[1].startingOffset, 21 * kMiB);
  EXPECT_EQ(layout.entries[1].mbr.partitionType, 0x0C);
  EXPECT_EQ(layout.entries[2].partitionLength, 0u);
  EXPECT_EQ(layout.entries[3].partitionLength, 0u);
  EXPECT_EQ(ReadImage(image, 11 * kMiB, 4096), std::vector<uint8_t>(4096, 0x4B));
}

TEST_F(PartitionEditTest, DeletionWritesNothingForALogicalDriveOrAnUnknownEntry) {
  if (!HavePartitionTools()) GTEST_SKIP() << "sfdisk, sgdisk and fdisk are needed";
  uint32_t disk = DiskWithTable(*this, AddVirtualDisk(64 * kMiB), Machine(),
                                "label: dos\nstart=1M, size=10M, type=7\nstart=11M, size=40M, type=5\n"
                                "start=12M, size=10M, type=7\n");
  auto image = ImageOf(Machine(), disk);
  auto before = ReadImage(image, 0, 64 * kMiB);
  for (auto [start, logical] : {std::pair{12 * kMiB + 0, true}, std::pair{30 * kMiB, false}}) {
    RecordingSink sink;
    DeleteRequest request{TargetOf(disk, false, start, 10 * kMiB, 5)};
    request.target.logical = logical;
    DeleteVolumeWorker(request, FastServices(), sink);
    EXPECT_FALSE(sink.hasError);
    EXPECT_EQ(sink.commands, (std::vector<uint32_t>{kFrameRefresh, kFrameCloseBusyPopup}));
  }
  EXPECT_TRUE(ReadImage(image, 0, 64 * kMiB) == before);
}

TEST_F(PartitionEditTest, GptDeletionKeepsTheOtherEntriesAsTheyWere) {
  if (!HavePartitionTools()) GTEST_SKIP() << "sfdisk, sgdisk and fdisk are needed";
  uint32_t disk = AddVirtualDisk(64 * kMiB);
  auto image = ImageOf(Machine(), disk);
  ASSERT_EQ(RunProcess({"sgdisk", "-n", "1:1M:+10M", "-c", "1:first", "-A", "1:set:62", "-n", "2:11M:+10M",
                        "-c", "2:second", "-n", "3:21M:+10M", "-c", "3:third", "-t", "3:8300", "-A", "3:set:63",
                        image.string()})
                .exitCode,
            0);
  auto info = [&](int n) { return RunProcess({"sgdisk", "-i", std::to_string(n), image.string()}).out; };
  std::string first = info(1), third = info(3);
  RecordingSink sink;
  DeleteVolumeWorker(DeleteRequest{TargetOf(disk, false, 11 * kMiB, 10 * kMiB, 2)}, FastServices(), sink);
  EXPECT_FALSE(sink.hasError) << sink.error.text;
  EXPECT_EQ(CheckTable(image, 512, "gpt"), "");
  DriveLayout layout = LayoutOf(disk);
  ASSERT_EQ(layout.entries.size(), 2u);
  // Entries move up in the array; GUIDs, types, names and attributes stay (sgdisk numbers by slot).
  EXPECT_EQ(info(1), first);
  std::string moved = info(2);
  EXPECT_EQ(moved, third);
}

TEST_F(PartitionEditTest, DeleteEntryChecksAndTheRefusedLayout) {
  uint32_t disk = AddVirtualDisk(32 * kMiB);
  auto services = FastServices();
  {
    RecordingSink sink;
    TestHost host;
    int dialogs = 0;
    auto untickedDialog = [&](DeleteConfirmationModel& m) {
      ++dialogs;
      EXPECT_FALSE(m.AcceptEnabled());
      return true;
    };
    EXPECT_FALSE(StartDeleteVolume(TargetOf(disk, true), host, untickedDialog, services, sink));
    EXPECT_EQ(dialogs, 0);  // whole disk: no dialog
    host.admin = false;
    EXPECT_FALSE(StartDeleteVolume(TargetOf(disk, false, kMiB, kMiB, 1), host, untickedDialog, services, sink));
    EXPECT_EQ(dialogs, 0);
  }
  {  // Disk gone: 309 + 315.
    RecordingSink sink;
    DeleteRequest request;
    request.target.diskNumber = 99;
    DeleteVolumeWorker(request, services, sink);
    ASSERT_TRUE(sink.hasError);
    EXPECT_EQ(sink.error.text, JoinMessages(FormatMessageText(309, 99, ERROR_FILE_NOT_FOUND), GetMessageText(315)));
    EXPECT_EQ(sink.error.caption, GetMessageText(313));
  }
}

}  // namespace
}  // namespace kelvara::testing
