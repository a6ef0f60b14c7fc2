// The partition-table reader and writer against util-linux and GPT fdisk: tables that sfdisk
// writes read back as Windows reports them; tables we write pass sfdisk --verify and sgdisk -v
// and read back in sfdisk's JSON; damaged tables (one malformation each, checksums recomputed so
// that only the intended check fails) are refused without a read outside the disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "machine_root_fixture.h"
#include "platform/drive_layout.h"
#include "platform/physical_drive.h"
#include "platform/registry_hive.h"
#include "platform/system_info.h"
#include "platform/virtual_disk.h"

namespace kelvara {
namespace {

using testing::RunProcess;
using json = nlohmann::json;

constexpr uint64_t kMiB = 1ull << 20;

// Copies through memcpy because table fields need not be aligned: the first MBR start field is at
// 0x1BE + 8 = 454. The value comes back in host byte order, so it equals the on-disk field only on
// a little-endian host. The caller must keep o + 4 within the vector.
uint32_t Le32At(const std::vector<uint8_t>& d, size_t o) {
  uint32_t v;
  std::memcpy(&v, &d[o], 4);
  return v;
}
uint64_t Le64At(const std::vector<uint8_t>& d, size_t o) {
  uint64_t v;
  std::memcpy(&v, &d[o], 8);
  return v;
}
// Overwrites bytes in place without growing the vector or updating any checksum. After a GPT field
// is changed, the header must be resealed with FixGptHeader, or the table is refused for its CRC
// alone.
void Put32At(std::vector<uint8_t>* d, size_t o, uint32_t v) { std::memcpy(&(*d)[o], &v, 4); }
void Put64At(std::vector<uint8_t>* d, size_t o, uint64_t v) { std::memcpy(&(*d)[o], &v, 8); }

// Each disk is an image file that both the code under test and the external tools work on. Tests
// that write through a drive reset it before they run a tool on the image.
class DriveLayoutTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (!testing::HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk (package fdisk) is not installed";
  }

  uint32_t NewDisk(uint64_t size, uint32_t sector = 512) { return AddVirtualDisk(size, sector, false); }
  std::string Image(uint32_t n) { return VirtualDisks(Machine()).ImagePath(n).string(); }

  // The script goes in on standard input. A failed ASSERT here returns from this helper only, so
  // the calling test still runs on with whatever the image holds.
  void Sfdisk(uint32_t n, const std::string& script) {
    auto r = RunProcess({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", Image(n)}, script);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // With exceptions switched off, output that is not JSON gives a discarded value instead of a
  // throw. EXPECT is used because ASSERT cannot return from a function that has a result.
  json SfdiskJson(uint32_t n) {
    auto r = RunProcess({"sfdisk", "-J", Image(n)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }
  // Checks the printed text as well as the exit code, so a reported overlap fails the test even if
  // sfdisk ends with 0.
  void ExpectSfdiskVerifies(uint32_t n) {
    auto r = RunProcess({"sfdisk", "--verify", Image(n)});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("overlap"), std::string::npos) << r.out;
  }
  // sgdisk is optional: without it this check passes silently and the sfdisk checks stand alone.
  void ExpectSgdiskVerifies(uint32_t n) {
    if (!testing::HaveTool("sgdisk")) return;
    auto r = RunProcess({"sgdisk", "-v", Image(n)});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("No problems found"), std::string::npos) << r.out;
  }
  std::unique_ptr<PhysicalDrive> Open(uint32_t n, uint32_t access = kDriveReadWrite) {
    std::unique_ptr<PhysicalDrive> drive;
    EXPECT_EQ(PhysicalDrive::Open(n, access, &drive), ERROR_SUCCESS);
    return drive;
  }
  std::vector<uint8_t> ReadImage(uint32_t n) { return testing::ReadBinaryFile(Image(n)); }
};

// A disk image in memory whose reader fails the test on any read outside the disk or off a
// sector boundary.
struct MemoryDisk {
  std::vector<uint8_t> bytes;
  uint32_t sector = 512;
  // Stays set once a bad read has happened, so one look after the parser returns covers all its
  // reads.
  bool strayRead = false;
  // The reader captures this and looks at bytes on each call, so the MemoryDisk must stay in place
  // while the view is in use. The size is fixed when the view is made.
  LayoutDiskView View() {
    LayoutDiskView v;
    v.sizeBytes = bytes.size();
    v.bytesPerSector = sector;
    v.read = [this](uint64_t offset, void* buffer, uint32_t length) -> WinError {
      // The offset is compared first so that the subtraction cannot wrap, as offset + length could
      // for a huge offset. On a 32 MiB disk, a 512-byte read at 33554432 passes the offset test
      // but fails the length test, since 0 bytes remain.
      if (offset % sector || length % sector || offset > bytes.size() || length > bytes.size() - offset) {
        strayRead = true;
        // The error lets the parser fail as it would on a real disk. The flag is what tells the
        // test that a refusal came only after a stray read.
        return ERROR_SECTOR_NOT_FOUND;
      }
      std::memcpy(buffer, bytes.data() + offset, length);
      return ERROR_SUCCESS;
    };
    return v;
  }
};

TEST_F(DriveLayoutTest, ReadsSfdiskMbrWithExtendedAndLogicalDrivesAsWindowsNumbersThem) {
  uint32_t n = NewDisk(64 * kMiB);
  Sfdisk(n,
         "label: dos\nlabel-id: 0x12345678\n"
         "start=2048, size=20480, type=7, bootable\n"
         "start=22528, size=10240, type=83\n"
         "start=32768, size=90112, type=f\n"
         "start=34816, size=8192, type=b\n"
         "start=45056, size=16384, type=7\n");
  json table = SfdiskJson(n)["partitiontable"];
  auto drive = Open(n, kDriveRead);
  DriveLayout layout;
  ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
  EXPECT_EQ(layout.style, kStyleMbr);
  EXPECT_EQ(layout.mbrSignature, 0x12345678u);
  // Four primary slots, then four entries for each of the two extended boot records.
  ASSERT_EQ(layout.entries.size(), 12u);
  const auto& e = layout.entries;
  EXPECT_EQ(e[0].partitionNumber, 1u);
  EXPECT_TRUE(e[0].mbr.bootIndicator);
  EXPECT_TRUE(e[0].mbr.recognizedPartition);
  EXPECT_EQ(e[0].mbr.hiddenSectors, 2048u);
  EXPECT_EQ(e[1].partitionNumber, 2u);
  EXPECT_FALSE(e[1].mbr.recognizedPartition);  // 0x83 is no Windows type
  EXPECT_EQ(e[2].partitionNumber, 0u);         // the extended container
  EXPECT_EQ(e[2].mbr.partitionType, 0x0F);
  EXPECT_EQ(e[3].mbr.partitionType, 0);
  EXPECT_EQ(e[4].partitionNumber, 3u);  // first logical drive
  EXPECT_EQ(e[4].mbr.partitionType, 0x0B);
  EXPECT_EQ(e[4].mbr.hiddenSectors, 34816u - 32768u);  // relative to its own record
  EXPECT_EQ(e[5].partitionNumber, 0u);                   // link to the next record
  EXPECT_TRUE(IsMbrExtendedType(e[5].mbr.partitionType));
  EXPECT_EQ(e[8].partitionNumber, 4u);
  // Starts and sizes as sfdisk sees them.
  std::vector<const PartitionEntry*> numbered;
  // Collects six entries: the four numbered partitions, the extended container and the link to the
  // second record.
  for (const auto& entry : e)
    if (entry.partitionNumber || IsMbrExtendedType(entry.mbr.partitionType)) numbered.push_back(&entry);
  int matched = 0;
  for (const auto& p : table["partitions"])
    for (const auto* entry : numbered)
      if (entry->startingOffset == p["start"].get<uint64_t>() * 512 &&
          entry->partitionLength == p["size"].get<uint64_t>() * 512)
        ++matched;
  // sfdisk lists two primaries, the container and two logical drives, so five pairs agree. The
  // link is the sixth candidate and has no row of its own in sfdisk's list.
  EXPECT_EQ(matched, 5);
}

TEST_F(DriveLayoutTest, ReadsSfdiskGptWithNamesGuidsAndAttributes) {
  uint32_t n = NewDisk(64 * kMiB);
  Sfdisk(n,
         "label: gpt\nlabel-id: 0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0\n"
         "start=2048, size=20480, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI\"\n"
         "start=22528, size=40960, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
         "uuid=11111111-2222-3333-4444-555555555555, name=\"NORV Secret data partition\", "
         "attrs=\"RequiredPartition GUID:62,63\"\n");
  json table = SfdiskJson(n)["partitiontable"];
  auto drive = Open(n, kDriveRead);
  DriveLayout layout;
  ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
  EXPECT_EQ(layout.style, kStyleGpt);
  EXPECT_EQ(FormatGuid(layout.diskId), "{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0}");
  EXPECT_EQ(layout.maxPartitionCount, 128u);
  EXPECT_EQ(layout.startingUsableOffset, table["firstlba"].get<uint64_t>() * 512);
  // lastlba is inclusive, so the end of the usable range in bytes is one sector further on. Both
  // limits are taken from sfdisk's own output instead of being fixed here.
  EXPECT_EQ(layout.startingUsableOffset + layout.usableLength, (table["lastlba"].get<uint64_t>() + 1) * 512);
  // The table has room for 128 partitions, but empty slots are not reported, unlike the blank
  // slots of an MBR layout.
  ASSERT_EQ(layout.entries.size(), 2u);
  EXPECT_EQ(layout.entries[0].gpt.partitionType, kGptTypeEfiSystem);
  EXPECT_EQ(GptNameText(layout.entries[0].gpt.name), "EFI");
  const auto& secure = layout.entries[1];
  EXPECT_EQ(secure.partitionNumber, 2u);
  EXPECT_EQ(secure.startingOffset, 22528u * 512);
  EXPECT_EQ(secure.partitionLength, 40960u * 512);
  EXPECT_EQ(secure.gpt.partitionType, kGptTypeBasicData);
  EXPECT_EQ(FormatGuid(secure.gpt.partitionId), "{11111111-2222-3333-4444-555555555555}");
  // Bit 0 is RequiredPartition, and bits 62 and 63 are the two GUID-specific bits named in the
  // script: 0xC000000000000000 + 1.
  EXPECT_EQ(secure.gpt.attributes, 0xC000000000000001ull);
  EXPECT_EQ(GptNameText(secure.gpt.name), "NORV Secret data partition");
}

// Takes sectors of 512 bytes and stores byte offsets, so a test with another sector size must set
// the offset and length itself. Mbr(0, 0, 0) stands for an empty slot.
PartitionEntry Mbr(uint64_t startLba, uint64_t sectors, uint8_t type, bool rewrite = true, bool active = false) {
  PartitionEntry e;
  e.style = kStyleMbr;
  e.startingOffset = startLba * 512;
  e.partitionLength = sectors * 512;
  e.rewritePartition = rewrite;
  e.mbr.partitionType = type;
  e.mbr.bootIndicator = active;
  return e;
}

TEST_F(DriveLayoutTest, MbrLayoutsWeWritePassSfdiskVerifyAndReadBack) {
  uint32_t n = NewDisk(128 * kMiB);
  auto drive = Open(n);
  CreateDiskRequest create;
  create.style = kStyleMbr;
  create.mbrSignature = 0xCAFEF00D;
  ASSERT_EQ(CreateDisk(*drive, create), ERROR_SUCCESS);
  DriveLayout layout;
  ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
  ASSERT_EQ(layout.entries.size(), 4u);
  layout.entries[0] = Mbr(2048, 40960, 0x07, true, true);
  layout.entries[1] = Mbr(43008, 20480, 0x12);
  layout.entries[2] = Mbr(65536, 131072, 0x0F);
  // Two logical drives: each record holds its drive and the link to the next record.
  layout.entries.resize(12, Mbr(0, 0, 0));
  layout.entries[4] = Mbr(67584, 40960, 0x07);
  // The link covers sectors 110592 to 151551. The second record lies at its first sector, and the
  // drive of entry 8, sectors 112640 to 133119, lies inside it. Offsets in the layout are
  // absolute, also for logical drives.
  layout.entries[5] = Mbr(110592, 40960, 0x05);
  layout.entries[8] = Mbr(112640, 20480, 0x0C);
  ASSERT_EQ(SetDriveLayout(*drive, layout), ERROR_SUCCESS);
  drive.reset();

  ExpectSfdiskVerifies(n);
  json table = SfdiskJson(n)["partitiontable"];
  EXPECT_EQ(table["label"], "dos");
  EXPECT_EQ(table["id"], "0xcafef00d");
  // sfdisk prints types as bare hex digits, so 0x0F becomes "f". The link in entry 5 is missing
  // from the list because sfdisk shows only the container and the drives.
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> expected = {
      {2048, 40960, "7"}, {43008, 20480, "12"}, {65536, 131072, "f"}, {67584, 40960, "7"}, {112640, 20480, "c"}};
  ASSERT_EQ(table["partitions"].size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table["partitions"][i]["start"], std::get<0>(expected[i]));
    EXPECT_EQ(table["partitions"][i]["size"], std::get<1>(expected[i]));
    EXPECT_EQ(table["partitions"][i]["type"], std::get<2>(expected[i]));
  }
  EXPECT_EQ(table["partitions"][0]["bootable"], true);

  DriveLayout back;
  ASSERT_EQ(GetDriveLayout(*Open(n, kDriveRead), &back), ERROR_SUCCESS);
  ASSERT_EQ(back.entries.size(), 12u);
  // Numbers run over the real partitions only: the primaries take 1 and 2, the extended container
  // takes none, and the logical drives go on with 3 and 4.
  EXPECT_EQ(back.entries[4].partitionNumber, 3u);
  EXPECT_EQ(back.entries[8].partitionNumber, 4u);
  EXPECT_EQ(back.entries[8].startingOffset, 112640u * 512);
}

TEST_F(DriveLayoutTest, RewritingPrimarySlotsLeavesTheExtendedChainUntouched) {
  uint32_t n = NewDisk(64 * kMiB);
  Sfdisk(n,
         "label: dos\n"
         "start=2048, size=10240, type=7\n"
         "start=12288, size=10240, type=7\n"
         "start=22528, size=65536, type=5\n"
         "start=24576, size=8192, type=7\n"
         "start=34816, size=8192, type=83\n");
  // Taken after sfdisk has run and before the drive is opened, so any difference found later comes
  // from SetDriveLayout.
  auto before = ReadImage(n);
  auto drive = Open(n);
  DriveLayout layout;
  ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
  // Delete the first primary the way the deletion worker does: survivors move up a slot.
  std::vector<PartitionEntry> slots(4, Mbr(0, 0, 0));
  int next = 0;
  // Entries 1 and 2 are kept, the partition at 12288 and the container at 22528, and move to slots
  // 0 and 1. Entry 3 is unused and is skipped, which leaves slots 2 and 3 blank.
  for (int i = 1; i < 4; ++i)
    if (layout.entries[i].partitionNumber || IsMbrExtendedType(layout.entries[i].mbr.partitionType))
      slots[next++] = layout.entries[i];
  // The blank slots are marked for rewriting too, because slot 2 held the container before the
  // move and must end up empty. Entries 4 and up keep the flags they were read with.
  for (int i = 0; i < 4; ++i) slots[i].rewritePartition = true, layout.entries[i] = slots[i];
  ASSERT_EQ(SetDriveLayout(*drive, layout), ERROR_SUCCESS);
  drive.reset();
  auto after = ReadImage(n);
  // Everything but the partition table of sector 0 is byte for byte as it was.
  ASSERT_EQ(before.size(), after.size());
  EXPECT_TRUE(std::equal(before.begin() + 512, before.end(), after.begin() + 512));
  // The first 0x1BE bytes hold the boot code and the disk signature. Only the 66 bytes after them,
  // the four slots and the end mark, are left out of the comparison.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 0x1BE, after.begin()));
  ExpectSfdiskVerifies(n);
  json parts = SfdiskJson(n)["partitiontable"]["partitions"];
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0]["start"], 12288);
  EXPECT_EQ(parts[1]["start"], 22528);
  // The logical drives are still found at their old starts, which shows that the chain can be
  // followed from the container's new slot.
  EXPECT_EQ(parts[2]["start"], 24576);
  EXPECT_EQ(parts[3]["start"], 34816);
}

PartitionEntry Gpt(uint64_t startLba, uint64_t sectors, const Guid& type, const char* name, uint64_t attributes = 0) {
  PartitionEntry e;
  e.style = kStyleGpt;
  e.startingOffset = startLba * 512;
  e.partitionLength = sectors * 512;
  e.rewritePartition = true;
  e.gpt.partitionType = type;
  EXPECT_TRUE(ParseGuid("{0fc63daf-8483-4772-8e79-3d69d8477de4}", &e.gpt.partitionId));
  e.gpt.partitionId.bytes[15] = static_cast<uint8_t>(startLba);
  e.gpt.attributes = attributes;
  e.gpt.name = MakeGptName(name);
  return e;
}

TEST_F(DriveLayoutTest, GptLayoutsWeWritePassSgdiskAndSfdiskAndKeepBootCode) {
  uint32_t n = NewDisk(96 * kMiB);
  {
    // Boot code on sector 0 that must survive the new GPT.
    std::vector<uint8_t> code(0x1B8);
    // Gives 1, 8, 15 and so on, so neighbouring bytes differ and boot code that was cleared or
    // moved by a few bytes shows up. The 0x1B8 bytes end just before the disk signature.
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 7 + 1);
    // Opening for both reading and writing keeps the rest of the image, while writing alone would
    // truncate it. The enclosing block closes the stream, and so flushes it, before the drive is
    // opened.
    std::fstream f(Image(n), std::ios::binary | std::ios::in | std::ios::out);
    f.write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
  }
  auto drive = Open(n);
  CreateDiskRequest create;
  create.style = kStyleGpt;
  ASSERT_TRUE(ParseGuid("{a1b2c3d4-e5f6-4711-8899-aabbccddeeff}", &create.diskId));
  ASSERT_EQ(CreateDisk(*drive, create), ERROR_SUCCESS);
  DriveLayout layout;
  ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
  EXPECT_EQ(layout.style, kStyleGpt);
  EXPECT_TRUE(layout.entries.empty());
  // One sector for the protective MBR, one for the header and 128 entries of 128 bytes, which is
  // 16384 bytes or 32 sectors: 1 + 1 + 32 = 34.
  EXPECT_EQ(layout.startingUsableOffset, 34u * 512);
  layout.entries.push_back(Gpt(2048, 65536, kGptTypeBasicData, "NORV Secret data partition", 0xC000000000000001ull));
  layout.entries.push_back(Gpt(67584, 40960, kGptTypeBasicData, "Basic data partition"));
  ASSERT_EQ(SetDriveLayout(*drive, layout), ERROR_SUCCESS);
  drive.reset();

  ExpectSgdiskVerifies(n);
  ExpectSfdiskVerifies(n);
  json table = SfdiskJson(n)["partitiontable"];
  EXPECT_EQ(table["label"], "gpt");
  EXPECT_EQ(table["id"], "A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF");
  ASSERT_EQ(table["partitions"].size(), 2u);
  EXPECT_EQ(table["partitions"][0]["start"], 2048);
  EXPECT_EQ(table["partitions"][0]["size"], 65536);
  EXPECT_EQ(table["partitions"][0]["name"], "NORV Secret data partition");
  EXPECT_EQ(table["partitions"][0]["attrs"], "RequiredPartition GUID:62,63");
  EXPECT_EQ(table["partitions"][1]["name"], "Basic data partition");
  EXPECT_EQ(table["partitions"][1]["type"], "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  auto image = ReadImage(n);
  for (size_t i = 0; i < 0x1B8; ++i) ASSERT_EQ(image[i], static_cast<uint8_t>(i * 7 + 1)) << "boot code byte " << i;
  // The type byte of the first MBR slot: 0xEE marks the protective entry that covers a GPT disk.
  EXPECT_EQ(image[0x1BE + 4], 0xEE);

  // Back to MBR: the GPT headers go, the disk reads as MBR; deleting the layout leaves RAW.
  drive = Open(n);
  create.style = kStyleMbr;
  create.mbrSignature = 0x01020304;
  ASSERT_EQ(CreateDisk(*drive, create), ERROR_SUCCESS);
  DriveLayout mbr;
  ASSERT_EQ(GetDriveLayout(*drive, &mbr), ERROR_SUCCESS);
  EXPECT_EQ(mbr.style, kStyleMbr);
  EXPECT_EQ(mbr.mbrSignature, 0x01020304u);
  drive.reset();
  EXPECT_EQ(SfdiskJson(n)["partitiontable"]["label"], "dos");
  auto r = RunProcess({"sgdisk", "-v", Image(n)});
  EXPECT_EQ(r.out.find("EFI PART"), std::string::npos);
  drive = Open(n);
  ASSERT_EQ(DeleteDriveLayout(*drive), ERROR_SUCCESS);
  DriveLayout raw;
  ASSERT_EQ(GetDriveLayout(*drive, &raw), ERROR_SUCCESS);
  EXPECT_EQ(raw.style, kStyleRaw);
  EXPECT_TRUE(raw.entries.empty());
  image = ReadImage(n);
  // The boot code has now outlived the new GPT, the change back to MBR and the deletion of the
  // layout.
  for (size_t i = 0; i < 0x1B8; ++i) ASSERT_EQ(image[i], static_cast<uint8_t>(i * 7 + 1));
}

TEST_F(DriveLayoutTest, WriterRefusesLayoutsThatCannotBeWritten) {
  uint32_t n = NewDisk(64 * kMiB);
  auto drive = Open(n);
  CreateDiskRequest create;
  ASSERT_EQ(CreateDisk(*drive, create), ERROR_SUCCESS);
  // Taken after CreateDisk, so the comparison at the end covers the refused layouts only.
  auto before = ReadImage(n);
  // Each case breaks one rule on a disk of 131072 sectors. The first primary ends at 10240, past
  // the second one's start at 8192; 2048 + 200000 runs off the disk; and the stray logical drive
  // starts at 40960, exactly where its extended partition (20480 + 20480) ends.
  struct Case {
    const char* what;
    std::vector<PartitionEntry> entries;
  } cases[] = {
      {"overlapping primaries", {Mbr(2048, 8192, 7), Mbr(8192, 8192, 7)}},
      {"beyond the disk end", {Mbr(2048, 200000, 7)}},
      {"not whole sectors", {[] { auto e = Mbr(2048, 8192, 7); e.startingOffset += 100; return e; }()}},
      {"a logical drive outside its extended partition",
       {Mbr(2048, 8192, 7), Mbr(0, 0, 0), Mbr(20480, 20480, 5), Mbr(0, 0, 0), Mbr(40960, 8192, 7)}},
      {"a logical drive without an extended partition", {Mbr(2048, 8192, 7), Mbr(0, 0, 0), Mbr(0, 0, 0), Mbr(0, 0, 0), Mbr(12288, 8192, 7)}},
  };
  for (const auto& c : cases) {
    DriveLayout layout;
    layout.style = kStyleMbr;
    layout.entries = c.entries;
    EXPECT_EQ(SetDriveLayout(*drive, layout), ERROR_INVALID_PARAMETER) << c.what;
  }
  DriveLayout gpt;
  gpt.style = kStyleGpt;
  // Sector 10 lies in the primary entry array, which takes up sectors 2 to 33.
  gpt.entries = {Gpt(10, 100, kGptTypeBasicData, "inside the primary array")};
  EXPECT_EQ(SetDriveLayout(*drive, gpt), ERROR_INVALID_PARAMETER);
  drive.reset();
  EXPECT_EQ(ReadImage(n), before) << "a refused layout must not change the disk";
}

TEST_F(DriveLayoutTest, FourKibibyteSectorsPassTheToolsThroughALoopDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to attach a loop device with 4096-byte sectors";
  if (!testing::HaveTool("losetup")) GTEST_SKIP() << "losetup is not installed";
  for (uint32_t style : {kStyleMbr, kStyleGpt}) {
    uint32_t n = NewDisk(64 * kMiB, 4096);
    auto drive = Open(n);
    CreateDiskRequest create;
    create.style = style;
    create.mbrSignature = 0x44332211;
    ASSERT_TRUE(ParseGuid("{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0}", &create.diskId));
    ASSERT_EQ(CreateDisk(*drive, create), ERROR_SUCCESS);
    DriveLayout layout;
    ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
    // The helpers count in 512-byte sectors, so they get zeros here and the position is then set
    // in bytes.
    PartitionEntry e = style == kStyleGpt ? Gpt(0, 0, kGptTypeBasicData, "Basic data partition") : Mbr(0, 0, 7);
    e.startingOffset = kMiB;
    e.partitionLength = 32 * kMiB;
    // A new GPT layout has no entries and gets one appended, while an MBR layout comes with its
    // four slots and has the first one filled.
    if (style == kStyleGpt) layout.entries.push_back(e);
    else layout.entries[0] = e;
    ASSERT_EQ(SetDriveLayout(*drive, layout), ERROR_SUCCESS);
    // With 4096-byte sectors the 16384-byte entry array takes 4 sectors, so usable space starts at
    // 1 + 1 + 4 = 6.
    EXPECT_EQ(layout.style == kStyleGpt ? layout.startingUsableOffset : 0, style == kStyleGpt ? 6u * 4096 : 0u);
    drive.reset();
    // The tools would read the plain image file in 512-byte sectors; the loop device shows them
    // 4096-byte ones. It is attached read-only, and --show prints the device name, which is cut
    // out of the first line below.
    auto attach = RunProcess({"losetup", "-f", "--show", "-r", "-b", "4096", Image(n)});
    if (attach.exitCode != 0) GTEST_SKIP() << "no loop device could be attached: " << attach.err;
    std::string loop = attach.out.substr(0, attach.out.find('\n'));
    auto verify = RunProcess({"sfdisk", "--verify", loop});
    auto dump = RunProcess({"sfdisk", "-J", loop});
    // sgdisk checks GPT only, so the MBR round gets a ready-made result that satisfies the shared
    // check further down.
    auto sg = style == kStyleGpt ? RunProcess({"sgdisk", "-v", loop}) : testing::ProcessResult{0, "No problems found", ""};
    // All tool output is collected first and checked only after detaching, so a failed assertion
    // does not leave the loop device behind.
    RunProcess({"losetup", "-d", loop});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_NE(sg.out.find("No problems found"), std::string::npos) << sg.out;
    json parts = json::parse(dump.out, nullptr, false)["partitiontable"]["partitions"];
    ASSERT_EQ(parts.size(), 1u) << dump.out;
    EXPECT_EQ(parts[0]["start"], 256);  // 1 MiB in 4096-byte sectors
    EXPECT_EQ(parts[0]["size"], 8192);
  }
}

TEST_F(DriveLayoutTest, SystemsBeforeVistaSeeAGptDiskAsItsProtectiveMbr) {
  uint32_t n = NewDisk(64 * kMiB);
  Sfdisk(n, "label: gpt\nstart=2048, size=20480\n");
  std::shared_ptr<RegistryHive> hive;
  ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
  ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, kPlatformSettingsKey), ERROR_SUCCESS);
  const char xp[] = "5.1";
  // sizeof counts the terminating zero, which belongs to the data of a REG_SZ value. The version
  // is set before the drive is opened and the table is read.
  ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, kPlatformSettingsKey, "WindowsVersion", REG_SZ, xp, sizeof xp), ERROR_SUCCESS);
  EXPECT_FALSE(IsVistaOrLater());
  auto drive = Open(n, kDriveRead);
  uint32_t style = 99;
  ASSERT_EQ(GetPartitionStyle(*drive, &style), ERROR_SUCCESS);
  EXPECT_EQ(style, kStyleMbr);
  DriveLayout layout;
  ASSERT_EQ(GetDriveLayout(*drive, &layout), ERROR_SUCCESS);
  ASSERT_EQ(layout.entries.size(), 4u);
  EXPECT_EQ(layout.entries[0].mbr.partitionType, 0xEE);
  EXPECT_EQ(layout.entries[0].partitionNumber, 1u);
  EXPECT_EQ(layout.entries[0].startingOffset, 512u);
  // The protective entry starts at sector 1 and covers the rest of the disk, so it is reported as
  // one ordinary partition that leaves out only the first 512 bytes.
  EXPECT_EQ(layout.entries[0].partitionLength, 64 * kMiB - 512);
}

TEST_F(DriveLayoutTest, AFileSystemOverTheWholeDiskReadsAsAnEmptyMbr) {
  if (!testing::HaveTool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat (package dosfstools) is not installed";
  uint32_t n = NewDisk(64 * kMiB);
  auto r = RunProcess({"mkfs.fat", "-F", "32", Image(n)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  DriveLayout layout;
  ASSERT_EQ(GetDriveLayout(*Open(n, kDriveRead), &layout), ERROR_SUCCESS);
  EXPECT_EQ(layout.style, kStyleMbr);
  ASSERT_EQ(layout.entries.size(), 4u);
  // A FAT boot sector ends in the same 55 AA mark as an MBR, but what stands in the place of the
  // slots is not a partition table. All four slots must therefore come back without a number.
  for (const auto& e : layout.entries) EXPECT_EQ(e.partitionNumber, 0u);
}

// Damaged tables, each made from a sound image by one change.
class BadTableTest : public DriveLayoutTest {
 protected:
  // Returns a copy in memory, so damage does not reach the image file. Each call makes a new 32
  // MiB disk of 65536 sectors.
  MemoryDisk FromSfdisk(const std::string& script) {
    uint32_t n = NewDisk(32 * kMiB);
    Sfdisk(n, script);
    MemoryDisk disk;
    disk.bytes = ReadImage(n);
    return disk;
  }
  // Makes a changed header valid again. The CRC at offset 16 is computed with its own field set to
  // zero, over the length given at offset 12 but at most one sector.
  static void FixGptHeader(MemoryDisk* d, uint64_t lba) {
    size_t o = lba * 512;
    Put32At(&d->bytes, o + 16, 0);
    uint32_t size = Le32At(d->bytes, o + 12);
    Put32At(&d->bytes, o + 16, Crc32(&d->bytes[o], std::min<uint32_t>(size, 512)));
  }
  // The array's CRC is stored in the header at offset 88, so the array is summed first and the
  // header sealed after it. Count times size must stay within the image, so cases that spoil those
  // fields call FixGptHeader alone.
  static void FixGptArray(MemoryDisk* d, uint64_t lba) {
    size_t o = lba * 512;
    uint64_t array = Le64At(d->bytes, o + 72);
    uint32_t count = Le32At(d->bytes, o + 80), size = Le32At(d->bytes, o + 84);
    Put32At(&d->bytes, o + 88, Crc32(&d->bytes[array * 512], static_cast<size_t>(count) * size));
    FixGptHeader(d, lba);
  }
  // The backup header sits in the last sector, 65535 on these 32 MiB disks.
  static uint64_t LastLba(const MemoryDisk& d) { return d.bytes.size() / 512 - 1; }
};

// The extended partition covers sectors 10240 to 51199, and its first record is at 10240. The
// damage cases rely on these numbers.
const char* kMbrScript =
    "label: dos\nstart=2048, size=8192, type=7\nstart=10240, size=40960, type=5\n"
    "start=12288, size=4096, type=7\nstart=18432, size=4096, type=7\n";
// The two partitions touch, 2048 to 10239 and 10240 to 18431, so moving the second start down at
// all makes them overlap.
const char* kGptScript = "label: gpt\nstart=2048, size=8192\nstart=10240, size=8192\n";

TEST_F(BadTableTest, MalformedMbrTablesAreRefusedWithoutStrayReads) {
  // Slots start at 0x1BE, 16 bytes each, with the type at +4, the start at +8 and the length at
  // +12. Moving the first primary to 10000 makes it end at 18192, inside the extended partition. A
  // link of 60000 points to 70240, past the disk's 65536 sectors.
  struct Case {
    const char* what;
    std::function<void(MemoryDisk*)> damage;
  } cases[] = {
      {"overlapping primaries", [](MemoryDisk* d) { Put32At(&d->bytes, 0x1BE + 8, 10000); }},
      {"a primary beyond the disk end", [](MemoryDisk* d) { Put32At(&d->bytes, 0x1BE + 12, 0x7FFFFFFF); }},
      {"an EBR link back to the first EBR",
       [](MemoryDisk* d) {
         // Links count from the start of the extended partition, so the second record is at 10240
         // plus the value in the first link. Its unused second slot is then turned into a link by
         // giving it a type, a start and a length.
         size_t second = (10240 + Le32At(d->bytes, 10240 * 512 + 0x1BE + 16 + 8)) * 512;
         Put32At(&d->bytes, second + 0x1BE + 16 + 8, 0);  // relative 0 is the first record itself
         d->bytes[second + 0x1BE + 16 + 4] = 0x05;
         Put32At(&d->bytes, second + 0x1BE + 16 + 12, 1);
       }},
      {"an EBR link that loops to itself",
       [](MemoryDisk* d) {
         size_t firstLink = 10240 * 512 + 0x1BE + 16;
         uint32_t rel = Le32At(d->bytes, firstLink + 8);
         size_t second = (10240 + rel) * 512;
         d->bytes[second + 0x1BE + 16 + 4] = 0x05;
         // Since links count from the extended partition and not from the record that holds them,
         // the same value used in the second record leads back to that record.
         Put32At(&d->bytes, second + 0x1BE + 16 + 8, rel);
         Put32At(&d->bytes, second + 0x1BE + 16 + 12, 2048);
       }},
      {"an EBR link outside the extended partition",
       [](MemoryDisk* d) { Put32At(&d->bytes, 10240 * 512 + 0x1BE + 16 + 8, 60000); }},
      {"a logical drive beyond the extended end",
       [](MemoryDisk* d) { Put32At(&d->bytes, 10240 * 512 + 0x1BE + 12, 50000); }},
      {"a bad status byte", [](MemoryDisk* d) { d->bytes[0x1BE] = 0x12; }},
  };
  for (const auto& c : cases) {
    MemoryDisk disk = FromSfdisk(kMbrScript);
    DriveLayout sound;
    // The undamaged table must read well first, with 4 slots and 4 entries for each of two
    // records, so that a later refusal can only come from the damage.
    ASSERT_EQ(ReadDriveLayout(disk.View(), {}, &sound), ERROR_SUCCESS);
    ASSERT_EQ(sound.entries.size(), 12u);
    c.damage(&disk);
    DriveLayout layout;
    EXPECT_EQ(ReadDriveLayout(disk.View(), {}, &layout), ERROR_INVALID_DATA) << c.what;
    EXPECT_TRUE(layout.entries.empty()) << c.what;
    EXPECT_FALSE(disk.strayRead) << c.what;
  }
}

TEST_F(BadTableTest, GptCopiesAreCheckedAndABrokenPrimaryIsReadFromTheBackup) {
  struct Case {
    const char* what;
    std::function<void(MemoryDisk*)> damage;
    // Success is expected only where the backup is intact and the primary fails a checksum. A
    // backup with a valid checksum but another disk GUID (offset 56) is refused, as neither copy
    // can be preferred.
    WinError expected;
  } cases[] = {
      {"primary header CRC", [](MemoryDisk* d) { d->bytes[512 + 16] ^= 1; }, ERROR_SUCCESS},
      {"primary entry array", [](MemoryDisk* d) { d->bytes[2 * 512 + 200] ^= 1; }, ERROR_SUCCESS},
      {"both header CRCs",
       [](MemoryDisk* d) {
         d->bytes[512 + 16] ^= 1;
         d->bytes[LastLba(*d) * 512 + 16] ^= 1;
       },
       ERROR_INVALID_DATA},
      {"an absurd entry count in both copies",
       [](MemoryDisk* d) {
         // 0x10000000 entries of 128 bytes would be 32 GiB. The comma makes both calls the loop
         // body, so each header is resealed and only the count is wrong.
         for (uint64_t lba : {uint64_t{1}, LastLba(*d)}) Put32At(&d->bytes, lba * 512 + 80, 0x10000000), FixGptHeader(d, lba);
       },
       ERROR_INVALID_DATA},
      {"an entry size of 0 in both copies",
       [](MemoryDisk* d) {
         for (uint64_t lba : {uint64_t{1}, LastLba(*d)}) Put32At(&d->bytes, lba * 512 + 84, 0), FixGptHeader(d, lba);
       },
       ERROR_INVALID_DATA},
      {"an entry array beyond the disk in both copies",
       [](MemoryDisk* d) {
         // The array needs 32 sectors, but from sector 65532 only 4 are left before the disk ends.
         for (uint64_t lba : {uint64_t{1}, LastLba(*d)})
           Put64At(&d->bytes, lba * 512 + 72, LastLba(*d) - 3), FixGptHeader(d, lba);
       },
       ERROR_INVALID_DATA},
      {"a backup that disagrees with the primary",
       [](MemoryDisk* d) { d->bytes[LastLba(*d) * 512 + 56] ^= 0xFF, FixGptHeader(d, LastLba(*d)); },
       ERROR_INVALID_DATA},
      {"an entry outside the usable range in both copies",
       [](MemoryDisk* d) {
         // Offset 40 in an entry is its last sector, set here to the sector of the backup header.
         // The same change goes into the backup array, found through offset 72 of its header, so
         // that both copies agree and both carry valid checksums.
         Put64At(&d->bytes, 2 * 512 + 40, LastLba(*d));
         uint64_t backupArray = Le64At(d->bytes, LastLba(*d) * 512 + 72);
         Put64At(&d->bytes, backupArray * 512 + 40, LastLba(*d));
         FixGptArray(d, 1);
         FixGptArray(d, LastLba(*d));
       },
       ERROR_INVALID_DATA},
      {"overlapping entries in both copies",
       [](MemoryDisk* d) {
         // The second entry begins 128 bytes into the array and has its first sector at offset 32.
         // Sector 4000 lies inside the first partition, 2048 to 10239.
         Put64At(&d->bytes, 2 * 512 + 128 + 32, 4000);
         uint64_t backupArray = Le64At(d->bytes, LastLba(*d) * 512 + 72);
         Put64At(&d->bytes, backupArray * 512 + 128 + 32, 4000);
         FixGptArray(d, 1);
         FixGptArray(d, LastLba(*d));
       },
       ERROR_INVALID_DATA},
  };
  for (const auto& c : cases) {
    MemoryDisk disk = FromSfdisk(kGptScript);
    c.damage(&disk);
    DriveLayout layout;
    EXPECT_EQ(ReadDriveLayout(disk.View(), {}, &layout), c.expected) << c.what;
    // The style is reported even when the table is refused, so a caller can tell a damaged GPT
    // disk from one without a table.
    EXPECT_EQ(layout.style, kStyleGpt) << c.what;
    // ERROR_SUCCESS is 0, so any expected error means an empty list and success means both
    // partitions.
    EXPECT_EQ(layout.entries.size(), c.expected ? 0u : 2u) << c.what;
    EXPECT_FALSE(disk.strayRead) << c.what;
  }
}

TEST_F(DriveLayoutTest, GuidTextRoundTripsInTheRegistryFormWithMixedEndianBytes) {
  Guid g;
  ASSERT_TRUE(ParseGuid("{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}", &g));
  // The first three groups of the text are stored with their bytes reversed, EBD0A0A2 as A2 A0 D0
  // EB, while the last two groups keep the order in which they are written.
  const uint8_t bytes[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                             0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  EXPECT_EQ(std::memcmp(g.bytes.data(), bytes, 16), 0);
  EXPECT_EQ(g, kGptTypeBasicData);
  EXPECT_EQ(FormatGuid(g), "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}");
  // The first text is one digit short; the second has the right length but ends in a letter that
  // is not a hex digit.
  EXPECT_FALSE(ParseGuid("{ebd0a0a2-b9e5-4433-87c0-68b6b72699c}", &g));
  EXPECT_FALSE(ParseGuid("{ebd0a0a2-b9e5-4433-87c0-68b6b72699cz}", &g));
  // The check value of the CRC used by GPT (IEEE 802.3) over "123456789".
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
}

}  // namespace
}  // namespace kelvara
