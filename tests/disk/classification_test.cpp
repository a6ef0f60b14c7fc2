// Names, predicates, disk-map labels and the action flags of the main commands.
#include <gtest/gtest.h>

#include <cstring>

#include "disk/classification.h"
#include "machine_root_fixture.h"
#include "platform/drive_layout.h"

namespace kelvara {
namespace {

// A copy of a packed field, for assertions (which take references).
template <typename T>
T V(T value) {
  return value;
}

using ClassificationTest = testing::MachineRootTest;

// Zeroing the record first keeps logical, ntfs, secureVolume and alias clear, so a test sets just
// the fields its case is about. Byte 0 of tableEntry carries the MBR type and byte 1 the active
// flag; each record claims the same 100 MiB at offset 1 MiB, since these tests compare no
// positions.
PartitionRecord MbrRecord(uint8_t type, uint32_t number, uint8_t letter = 0, bool boot = false) {
  PartitionRecord r;
  std::memset(&r, 0, sizeof r);
  r.tableEntry[0] = type;
  r.tableEntry[1] = boot ? 1 : 0;
  r.partitionNumber = number;
  r.driveLetter = letter;
  r.startingOffset = 1 << 20;
  r.partitionLength = 100 << 20;
  return r;
}

// Starts from an MBR record of type 0 and overwrites its first 16 bytes with the type GUID, which
// also covers the type and active bytes. The attributes go to offset 32; bytes 16 to 31 stay zero.
PartitionRecord GptRecord(const char* type, uint32_t number, uint8_t letter = 0, uint64_t attributes = 0) {
  PartitionRecord r = MbrRecord(0, number, letter);
  Guid g;
  EXPECT_TRUE(ParseGuid(type, &g));
  std::memcpy(r.tableEntry, g.bytes.data(), 16);
  std::memcpy(r.tableEntry + 32, &attributes, 8);
  return r;
}

// The style numbers are those the first test names: 0 MBR, 1 GPT, 2 RAW. The default bus 11 is
// SATA, so a case about removal has to pass 7 (USB) itself.
DiskHeader Disk(uint32_t style, uint8_t bus = 11) {
  DiskHeader h;
  std::memset(&h, 0, sizeof h);
  h.partitionStyle = style;
  h.busType = bus;
  h.diskSizeBytes = 1ull << 30;
  h.bytesPerSector = 512;
  return h;
}

// Fills the selection by hand instead of through MakeSelection, so a case can claim 127 used slots
// without building 127 records. Disk and record are copied: changing them afterwards leaves the
// selection as it was.
VolumeSelection Select(const DiskHeader& disk, const PartitionRecord& record, uint32_t primarySlots = 1,
                       uint32_t logicals = 0, bool holdsSystem = false) {
  VolumeSelection s;
  std::memset(&s, 0, sizeof s);
  s.disk = disk;
  s.record = record;
  s.primarySlotsInUse = primarySlots;
  s.logicalPartitionCount = logicals;
  s.holdsSystemVolume = holdsSystem ? 1 : 0;
  return s;
}

// A whole disk is selected through a record that has kWholeDiskLetter as its drive letter,
// partition number 0 and no slots in use.
VolumeSelection WholeDisk(const DiskHeader& disk, bool holdsSystem = false) {
  PartitionRecord r = MbrRecord(0, 0, kWholeDiskLetter);
  return Select(disk, r, 0, 0, holdsSystem);
}

// Flags as a string of twelve digits, index 0 first.
std::string Flags(const VolumeSelection* s, ActionContext context = {false, true, true}) {
  // Digits by index, as the cases below show: 0 new volume, 1 delete, 2 shrink, 3 log in, 4 log
  // out, 5 password, 6 explore, 7 format, 8 properties, 9 secure properties, 10 initialise, 11
  // safe removal. The default context leaves its first field false, which keeps shrink at 0.
  std::string out;
  for (uint8_t f : ComputeActionFlags(s, context).flags.flags) out += f ? '1' : '0';
  return out;
}

constexpr const char* kBasicData = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}";
constexpr const char* kEfi = "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}";

TEST_F(ClassificationTest, NamesStylesBusesAndGptTypes) {
  EXPECT_EQ(PartitionStyleName(0), "MBR");
  EXPECT_EQ(PartitionStyleName(1), "GPT");
  EXPECT_EQ(PartitionStyleName(2), "RAW");
  EXPECT_EQ(PartitionStyleName(3), "None");
  EXPECT_EQ(BusTypeName(7), "USB");
  EXPECT_EQ(BusTypeName(11), "SATA");
  EXPECT_EQ(BusTypeName(15), "FBVirtual");
  EXPECT_EQ(BusTypeName(17), "Nvme");
  EXPECT_EQ(BusTypeName(19), "Ufs");
  EXPECT_EQ(BusTypeName(0), "Unknow");
  // 20 is the first number after the last named bus, 19, so this checks the upper edge of the
  // table; 255 checks the largest value a byte can hold.
  EXPECT_EQ(BusTypeName(20), "Unknow");
  EXPECT_EQ(BusTypeName(255), "Unknow");
  EXPECT_EQ(GptTypeName(1, GptRecord(kBasicData, 1)), "Data partition");
  EXPECT_EQ(GptTypeName(1, GptRecord("{de94bba4-06d1-4d40-a16a-bfd50179d6ac}", 1)), "Recovery partition");
  EXPECT_EQ(GptTypeName(1, GptRecord("{0fc63daf-8483-4772-8e79-3d69d8477de4}", 1)), "");  // not in the catalogue
  EXPECT_EQ(GptTypeName(0, GptRecord(kBasicData, 1)), "");                                 // MBR records have none
}

TEST_F(ClassificationTest, PredicatesClassifyRecordsByStyle) {
  EXPECT_TRUE(IsFreeRegion(0, MbrRecord(0, 0)));
  EXPECT_FALSE(IsFreeRegion(0, MbrRecord(7, 1)));
  // The zeroed record serves for GPT too: an all-zero type GUID marks a free region just as type 0
  // does on MBR. With style 2 the same bytes are not free space.
  EXPECT_TRUE(IsFreeRegion(1, MbrRecord(0, 0)));
  EXPECT_FALSE(IsFreeRegion(2, MbrRecord(0, 0)));
  EXPECT_TRUE(IsExtendedEntry(MbrRecord(0x05, 0)));
  EXPECT_TRUE(IsExtendedEntry(MbrRecord(0x0F, 0)));
  EXPECT_TRUE(IsDynamicEntry(0, MbrRecord(0x42, 0)));
  EXPECT_TRUE(IsDynamicEntry(1, GptRecord("{af9b60a0-1431-4f62-bc68-3311714a69ad}", 1)));
  EXPECT_TRUE(IsDynamicEntry(1, GptRecord("{5808c8aa-7e8f-42e0-85d2-e1e90434cfb3}", 1)));
  EXPECT_FALSE(IsDynamicEntry(1, GptRecord(kBasicData, 1)));
  EXPECT_TRUE(IsEfiSystemPartition(1, GptRecord(kEfi, 1)));
  // The bytes are the same as in the line before. The style alone decides whether they are read as
  // a GUID, so a predicate must look at it first.
  EXPECT_FALSE(IsEfiSystemPartition(0, GptRecord(kEfi, 1)));
  EXPECT_TRUE(IsSecureCandidate(0, MbrRecord(0x12, 1)));
  EXPECT_FALSE(IsSecureCandidate(0, MbrRecord(0x07, 1)));
  EXPECT_TRUE(IsSecureCandidate(1, GptRecord(kBasicData, 1, 0, kSecureGptAttributes)));
  // Bit 62 alone is enough on a basic data partition. The next two cases show that both conditions
  // count: no attributes fails, and so do the full attributes on another type.
  EXPECT_TRUE(IsSecureCandidate(1, GptRecord(kBasicData, 1, 0, 1ull << 62)));
  EXPECT_FALSE(IsSecureCandidate(1, GptRecord(kBasicData, 1, 0, 0)));
  EXPECT_FALSE(IsSecureCandidate(1, GptRecord(kEfi, 1, 0, kSecureGptAttributes)));
  EXPECT_FALSE(IsSecureCandidate(2, MbrRecord(0x12, 1)));
}

TEST_F(ClassificationTest, LabelsRecordsWithoutALetter) {
  LabelContext c;
  c.systemDriveLetter = 'C';
  c.pagingFileDriveLetter = 'P';
  // The lambda holds the context by reference, so the later change to lettersOfDisk reaches the
  // calls made after it.
  auto label = [&](const DiskHeader& d, const PartitionRecord& r) { return LabelRecord(d, r, c); };

  RecordLabels free = label(Disk(0), MbrRecord(0, 0));
  EXPECT_EQ(free.title, "할당되지 않음");
  EXPECT_TRUE(free.drawnFull);
  EXPECT_EQ(free.typeLabel, "Primary");

  // Active but without a letter: the title then says that the partition is reserved for the
  // system.
  RecordLabels reserved = label(Disk(0), MbrRecord(7, 1, 0, true));
  EXPECT_EQ(reserved.title, "시스템 예약");
  EXPECT_EQ(reserved.status, "시스템");

  PartitionRecord logical = MbrRecord(7, 5);
  logical.logical = 1;
  EXPECT_EQ(label(Disk(0), logical).typeLabel, "Logical");
  EXPECT_EQ(label(Disk(1), GptRecord("{de94bba4-06d1-4d40-a16a-bfd50179d6ac}", 1)).status, "Recovery partition");
  EXPECT_EQ(label(Disk(1), GptRecord("{0fc63daf-8483-4772-8e79-3d69d8477de4}", 1)).status, "");

  PartitionRecord secure = MbrRecord(0x12, 2);
  secure.secureVolume = 1;
  RecordLabels noAlias = label(Disk(0), secure);
  EXPECT_EQ(noAlias.title, "보안 파티션");
  EXPECT_EQ(noAlias.status, "Secret partition");
  // An alias replaces both the title and the status; the generic texts checked above appear only
  // while it is empty.
  std::strcpy(secure.alias, "문서");
  EXPECT_EQ(label(Disk(0), secure).title, "문서");
  EXPECT_EQ(label(Disk(0), secure).status, "문서");

  DiskHeader dynamic = Disk(0);
  dynamic.dynamic = 1;
  PartitionRecord mark = MbrRecord(0x42, 0);
  RecordLabels plain = label(dynamic, mark);
  EXPECT_EQ(plain.typeLabel, "Dynamic");
  EXPECT_EQ(plain.status, "Dynamic");
  EXPECT_FALSE(plain.holdsSystemVolume);
  // The dynamic record has no letter of its own, so the system is recognised by the letters of the
  // whole disk. The status names boot before paging file although the letters come as P, then C.
  c.lettersOfDisk = "PC";
  RecordLabels system = label(dynamic, mark);
  EXPECT_EQ(system.title, "Dynamic");
  EXPECT_EQ(system.status, "부팅, 페이지 파일");
  EXPECT_TRUE(system.holdsSystemVolume);
}

TEST_F(ClassificationTest, LabelsRecordsWithALetter) {
  LabelContext c;
  c.systemDriveLetter = 'C';
  c.pagingFileDriveLetter = 'P';
  RecordLabels efi = LabelRecord(Disk(1), GptRecord(kEfi, 1, 'S'), c);
  EXPECT_EQ(efi.title, "(S:)");
  // The order of the parts is fixed: the system role stands before the type name, while boot,
  // checked below, stands after it.
  EXPECT_EQ(efi.status, "시스템, System partition");
  EXPECT_TRUE(efi.holdsSystemVolume);
  RecordLabels boot = LabelRecord(Disk(1), GptRecord(kBasicData, 2, 'C'), c);
  EXPECT_EQ(boot.status, "Data partition, 부팅");
  EXPECT_TRUE(boot.holdsSystemVolume);
  RecordLabels paging = LabelRecord(Disk(0), MbrRecord(7, 1, 'P'), c);
  EXPECT_EQ(paging.status, "페이지 파일");
  EXPECT_TRUE(paging.holdsSystemVolume);
  RecordLabels active = LabelRecord(Disk(0), MbrRecord(7, 1, 'E', true), c);
  EXPECT_EQ(active.status, "시스템");
  EXPECT_FALSE(active.holdsSystemVolume);  // only EFI, boot and paging mark the system
  // The volume label follows the letter directly, with no space between them.
  c.volumeLabel = "DATA";
  EXPECT_EQ(LabelRecord(Disk(0), MbrRecord(7, 1, 'E'), c).title, "(E:)DATA");
}

TEST_F(ClassificationTest, ActionFlagsTheCasesOfTheDiskMap) {
  EXPECT_EQ(Flags(nullptr), "000000000000");
  EXPECT_TRUE(ComputeActionFlags(nullptr, {}).notifyToolbar);

  // A logged-in secure volume: log out, password, explore, format, properties, secure properties.
  PartitionRecord secure = MbrRecord(0x12, 1, 'E');
  secure.secureVolume = 1;
  secure.ntfs = 1;
  VolumeSelection loggedIn = Select(Disk(0), secure, 2);
  // Shrink stays 0 although this volume is NTFS, has a letter and gets a context that allows it: a
  // secure volume is not shrunk. Deletion is also 0 until it is logged out.
  EXPECT_EQ(Flags(&loggedIn, {true, true, true}), "000011111100");
  // Not logged in: log in and secure properties, delete; never explore or format.
  secure.driveLetter = 0;
  VolumeSelection loggedOut = Select(Disk(0), secure, 2);
  EXPECT_EQ(Flags(&loggedOut), "010100000100");

  // Unallocated space: new volume while a primary slot is free (MBR) or below 128 entries (GPT).
  VolumeSelection freeMbr = Select(Disk(0), MbrRecord(0, 0), 3);
  EXPECT_EQ(Flags(&freeMbr), "100000000000");
  freeMbr.primarySlotsInUse = 4;
  EXPECT_EQ(Flags(&freeMbr), "000000000000");
  // 127 used entries leave one of 128, so a new volume is still offered; the next step fills the
  // last one.
  VolumeSelection freeGpt = Select(Disk(1), MbrRecord(0, 0), 127);
  EXPECT_EQ(Flags(&freeGpt), "100000000000");
  freeGpt.primarySlotsInUse = 128;
  EXPECT_EQ(Flags(&freeGpt), "000000000000");
  // A GPT disk on Windows XP: no new volume, no deletion.
  EXPECT_EQ(Flags(&freeGpt, {false, false, false}), "000000000000");
  VolumeSelection gptVolume = Select(Disk(1), GptRecord(kBasicData, 1, 'F'), 1);
  EXPECT_EQ(Flags(&gptVolume), "010000111000");
  // The same volume offers four actions in the default context; here explore, format and
  // properties go as well as deletion.
  EXPECT_EQ(Flags(&gptVolume, {false, false, false}), "000000000000");
  // Unallocated logical space: neither new volume nor deletion on an MBR disk.
  PartitionRecord logicalFree = MbrRecord(0, 0);
  logicalFree.logical = 1;
  // Only two slots are in use, so it is the logical mark and not a full table that rules out a new
  // volume.
  VolumeSelection inExtended = Select(Disk(0), logicalFree, 2, 0);
  EXPECT_EQ(Flags(&inExtended), "000000000000");

  // Whole disks: the system disk offers nothing; a USB disk initialisation and safe removal.
  VolumeSelection system = WholeDisk(Disk(0), true);
  EXPECT_EQ(Flags(&system), "000000000000");
  VolumeSelection usb = WholeDisk(Disk(0, 7));
  EXPECT_EQ(Flags(&usb), "000000000011");
  DiskHeader offline = Disk(0);
  offline.offline = 1;
  VolumeSelection off = WholeDisk(offline);
  EXPECT_EQ(Flags(&off), "000000000000");

  // Shrink: an NTFS volume with a letter, with the library, on Windows 7 or later.
  PartitionRecord ntfs = MbrRecord(7, 1, 'F');
  ntfs.ntfs = 1;
  VolumeSelection volume = Select(Disk(0), ntfs, 2);
  EXPECT_EQ(Flags(&volume, {true, true, true}), "011000111000");
  EXPECT_EQ(Flags(&volume, {false, true, true}), "010000111000");
  EXPECT_EQ(Flags(&volume, {true, true, false}), "010000111000");
  // The system volume: no format, no deletion.
  VolumeSelection boot = Select(Disk(0), ntfs, 2, 0, true);
  // Compared with the same volume above, digits 1 and 7 drop to 0, while shrink, explore and
  // properties remain.
  EXPECT_EQ(Flags(&boot, {true, true, true}), "001000101000");
  // A dynamic disk: nothing that changes the table, explores or formats.
  DiskHeader dyn = Disk(0);
  dyn.dynamic = 1;
  dyn.empty = 1;
  VolumeSelection dynamic = Select(dyn, MbrRecord(0x42, 0), 0);
  EXPECT_EQ(Flags(&dynamic), "000000000000");

  // Remote volumes: only log in (no letter) or log out and explore (letter); no toolbar notice.
  VolumeSelection remote = loggedOut;
  remote.remote = 1;
  EXPECT_EQ(Flags(&remote), "000100000000");
  EXPECT_FALSE(ComputeActionFlags(&remote, {}).notifyToolbar);
  remote.record.driveLetter = 'R';
  EXPECT_EQ(Flags(&remote), "000010100000");
  // This volume has a letter but is not secure, so there is no session to log out of and nothing
  // is offered.
  VolumeSelection remotePlain = Select(Disk(0), MbrRecord(7, 1, 'R'));
  remotePlain.remote = 1;
  EXPECT_EQ(Flags(&remotePlain), "000000000000");
}

TEST_F(ClassificationTest, SelectionsCountPrimarySlotsLogicalDrivesAndTheSystemVolume) {
  DiskRecord disk;
  std::memset(&disk, 0, sizeof disk);
  disk.header = Disk(0);
  disk.records[0] = MbrRecord(7, 1, 'C');
  disk.records[1] = MbrRecord(7, 2);
  disk.records[1].logical = 1;
  disk.records[2] = MbrRecord(7, 3);
  disk.records[2].logical = 1;
  // A free region takes up a record but no primary slot, so it must not raise the count checked
  // below.
  disk.records[3] = MbrRecord(0, 0);
  disk.recordCount = 4;
  LabelContext c;
  c.systemDriveLetter = 'C';
  // Index -1 selects the whole disk. The two logical drives share one slot, the extended
  // partition's, so the count is 1 + 1 = 2. The C: record makes the disk hold the system.
  VolumeSelection whole = MakeSelection(disk, -1, c);
  EXPECT_TRUE(whole.IsWholeDisk());
  EXPECT_EQ(V(whole.primarySlotsInUse), 2u);  // one primary and the extended partition
  EXPECT_EQ(V(whole.logicalPartitionCount), 2u);
  EXPECT_EQ(V(whole.holdsSystemVolume), 1);
  // The argument is an index into records, not a partition number: index 1 holds partition 2. It
  // has no system letter, so the mark stays 0 although its disk holds the system.
  VolumeSelection second = MakeSelection(disk, 1, c);
  EXPECT_EQ(V(second.record.partitionNumber), 2u);
  EXPECT_EQ(V(second.holdsSystemVolume), 0);
  EXPECT_EQ(std::memcmp(&second.disk, &disk.header, sizeof(DiskHeader)), 0);

  // The root file system written over a whole disk: no records, yet the disk holds the system
  // and must not be offered for initialisation.
  DiskRecord bare;
  std::memset(&bare, 0, sizeof bare);
  bare.header = Disk(2);
  bare.header.noTable = bare.header.shortTable = 1;
  // With an empty context nothing ties the disk to the system, so initialisation (digit 10) is
  // offered.
  VolumeSelection plain = MakeSelection(bare, -1, LabelContext{});
  EXPECT_EQ(Flags(&plain), "000000000010");
  LabelContext rootHere;
  rootHere.systemDriveLetter = 'C';
  rootHere.lettersOfDisk = "C";
  // There is no record to carry the letter, so the match has to come from lettersOfDisk containing
  // the system letter. That takes digit 10 back to 0.
  VolumeSelection root = MakeSelection(bare, -1, rootHere);
  EXPECT_EQ(V(root.holdsSystemVolume), 1);
  EXPECT_EQ(Flags(&root), "000000000000");
}

}  // namespace
}  // namespace kelvara
