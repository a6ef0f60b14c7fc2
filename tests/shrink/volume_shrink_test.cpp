// Shrinking NTFS volumes on virtual disks: the size arithmetic, the export of Norvaultsh.dll, the
// stages of the error pair, and real shrinks of volumes formatted by FORMAT.COM with files on them
// (MBR and GPT, 512- and 4096-byte sectors), each checked by ntfsfix, the partition tools and the
// files' contents; a volume in use and a damaged file system leave everything as it was.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>

#include "../disk/diskops_support.h"
#include "../platform/mount_test_support.h"
#include "disk/format_volume.h"
#include "platform/drive_letters.h"
#include "platform/mount_manager.h"
#include "platform/volume_info.h"
#include "shrink/volume_shrink.h"

namespace kelvara::testing {
namespace {

using shrink::MaxReclaimableBytes;
using shrink::ParseMinimumSize;

// The minimum is rounded up to a whole cluster, taken from the partition's length, and the rest is
// rounded down to whole MiB. For 32 MiB + 1 byte and 4096-byte clusters the minimum becomes 32 MiB
// + 4096, which leaves 68 MiB - 4096 of the 100 MiB, so 67 MiB. A minimum above the partition's
// length must give 0, as an unsigned subtraction would wrap to a huge value.
TEST(ShrinkArithmetic, MaximumIsWholeMebibytesAboveTheClusterRoundedMinimum) {
  struct Case {
    uint64_t partition, minimum;
    uint32_t cluster;
    uint64_t expected;
  } cases[] = {
      {100 * kMiB, 34074624, 4096, 67 * kMiB},       // 100 MiB - 32.5 MiB, down to whole MiB
      {100 * kMiB, 32 * kMiB, 4096, 68 * kMiB},      // exactly on a MiB
      {100 * kMiB, 32 * kMiB + 1, 4096, 67 * kMiB},  // one byte more needs a cluster more
      {100 * kMiB, 32 * kMiB + 1, 65536, 67 * kMiB},
      {100 * kMiB, 100 * kMiB, 4096, 0},             // at its minimum already
      {100 * kMiB, 120 * kMiB, 4096, 0},             // a file system larger than its partition
      {100 * kMiB + 4096, 99 * kMiB, 4096, kMiB},    // an odd-sized partition keeps its tail
      {100 * kMiB, 99 * kMiB + 1, 4096, 0},          // less than a MiB to give
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.partition << " " << c.minimum << " " << c.cluster);
    EXPECT_EQ(MaxReclaimableBytes(c.partition, c.minimum, c.cluster), c.expected);
  }
}

TEST(ShrinkArithmetic, MinimumFromNtfsresizeOutput) {
  // The output holds other byte counts before the wanted one, such as the cluster size and the
  // current volume size, so the parser has to go by the sentence and not by the first number.
  const std::string real =
      "Cluster size       : 4096 bytes\nCurrent volume size: 209711616 bytes (210 MB)\n"
      "Space in use       : 3 MB (1.2%)\nCollecting resizing constraints ...\n"
      "You might resize at 2568192 bytes or 3 MB (freeing 207 MB).\n";
  uint64_t bytes = 0;
  ASSERT_TRUE(ParseMinimumSize(real, &bytes));
  EXPECT_EQ(bytes, 2568192u);
  // These lack the sentence, the digits or the unit in bytes; the last has 24 digits, while a
  // uint64_t holds at most 20.
  for (const char* bad : {"", "Nothing to do: NTFS volume size is already OK.\n", "You might resize at  bytes\n",
                          "You might resize at 12 MB\n", "You might resize at 123456789012345678901234 bytes\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMinimumSize(bad, &bytes));
  }
}

// The built library through its only export, as the program loads it.
TEST(ShrinkLibrary, ExportFillsOnlyATableOfItsOwnSize) {
  std::filesystem::path library = BuildPath("src/shrink/Norvaultsh.dll");
  // RTLD_NOW resolves every symbol here, so a library with a missing symbol fails in this call
  // with a message from dlerror and not at its first use.
  void* module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto exported = reinterpret_cast<ShrinkExportFn>(::dlsym(module, kShrinkExportName));
  ASSERT_NE(exported, nullptr);
  static_assert(sizeof(ShrinkOps) == 3 * sizeof(void*));

  // On a 64-bit build the table takes 3 * 8 = 24 bytes, so each size here is too small or too
  // large. The slots must stay null, which shows that a refused call writes nothing, not even the
  // part that would fit.
  for (uint32_t size : {0u, 8u, 12u, 16u, 32u}) {
    SCOPED_TRACE(size);
    ShrinkOps table{};
    EXPECT_EQ(exported(&table, size), 0);
    EXPECT_EQ(table.queryMaxShrink, nullptr);
    EXPECT_EQ(table.shrinkVolume, nullptr);
    EXPECT_EQ(table.getShrinkError, nullptr);
  }
  // The right size does not help without a table: the call returns 0 and must not write through
  // the null pointer.
  EXPECT_EQ(exported(nullptr, sizeof(ShrinkOps)), 0);

  ShrinkOps table{};
  ASSERT_EQ(exported(&table, sizeof(ShrinkOps)), 1);
  ASSERT_NE(table.queryMaxShrink, nullptr);
  ASSERT_NE(table.shrinkVolume, nullptr);
  ASSERT_NE(table.getShrinkError, nullptr);
  // The slots answer with the library's own error pair: A: is outside C to Z.
  uint64_t mb = 77;
  EXPECT_EQ(table.queryMaxShrink('A', &mb), 0);
  EXPECT_EQ(mb, 77u);
  // lastError starts at 1 so that the 0 expected below can only come from the call.
  uint32_t lastError = 1, stage = 0;
  EXPECT_EQ(table.getShrinkError(&lastError, &stage), kShrinkStageBadLetter);
  EXPECT_EQ(stage, kShrinkStageBadLetter);
  EXPECT_EQ(lastError, 0u);
  EXPECT_EQ(table.shrinkVolume('b', 50, 0), 0);
  // Both out pointers may be null, as the stage is also the return value.
  EXPECT_EQ(table.getShrinkError(nullptr, nullptr), kShrinkStageBadLetter);
  ::dlclose(module);
}

// The path given to SetResizeProgram lives outside the machine root and outlasts a test. It is
// cleared before and after each one, because a test that points it at a missing program would
// otherwise make the next shrink in this process fail.
class ShrinkTest : public MountingTest {
 protected:
  void SetUp() override {
    MountingTest::SetUp();
    shrink::SetResizeProgram({});
  }
  void TearDown() override {
    shrink::SetResizeProgram({});
    MountingTest::TearDown();
  }

  // A disk with one partition at 1 MiB of sizeMiB, formatted NTFS by FORMAT.COM as D:, and a few
  // files on it (one of 6 MiB of random bytes).
  uint32_t MakeNtfsVolume(bool gpt, uint32_t sector, uint64_t sizeMiB, uint64_t diskMiB, uint8_t type = 0x07) {
    // The partition starts at 1 MiB, so diskMiB has to exceed sizeMiB by at least that much, and
    // by a little more on GPT, which keeps a second copy of its table at the end of the disk.
    uint32_t disk = AddVirtualDisk(diskMiB * kMiB, sector);
    WriteLayout(disk, gpt, {{1, sizeMiB, type}}, 0x5A1200 + disk);
    EXPECT_EQ(ScanVolumes(), ERROR_SUCCESS);
    // Bit 0 of the mask is A:, so bit 3 is D:. The format command and the file paths below all
    // rely on this letter.
    EXPECT_EQ(GetLogicalDrives() & (1u << 3), 1u << 3) << "the partition gets D:";
    EXPECT_EQ(RunFormatCommand("FORMAT.COM D: /FS:NTFS /V:SHRINKME /Q /X /Y"), 0u);
    // The seed depends only on the parameters, so a failing case meets the same bytes when it is
    // run again. With random contents a cluster moved to the wrong place changes the file, which a
    // file of zeros would hide.
    std::mt19937 random(sector + sizeMiB);
    files_.clear();
    std::string big(6 * kMiB, '\0');
    for (auto& c : big) c = static_cast<char>(random());
    files_["big.bin"] = big;
    files_["노트.txt"] = "작은 파일\n";
    files_["empty"] = "";
    for (const auto& [name, data] : files_) EXPECT_TRUE(WriteWholeFile(Machine().DriveMountPoint('D') / name, data));
    return disk;
  }
  // Compares with what MakeNtfsVolume wrote, so D: must be mounted at this point. EXPECT_TRUE on
  // the comparison keeps a mismatch from printing 6 MiB of random bytes.
  void ExpectFilesIntact() {
    for (const auto& [name, data] : files_) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(ReadWholeFile(Machine().DriveMountPoint('D') / name) == data);
    }
  }
  // ntfsfix's verdict on a copy of the partition: "" when clean.
  std::string CheckNtfs(uint32_t disk, uint64_t start, uint64_t length) {
    // Callers dismount the volume first, because the copy is read from the disk image and would
    // miss data the mounted file system has not written yet.
    std::filesystem::path copy = RootPath() / "volume-copy.img";
    if (!CopyRegion(ImageOf(Machine(), disk), start, length, copy)) return "copy failed";
    std::string out;
    int code = RunTool({"ntfsfix", "-n", copy.string()}, &out);
    std::filesystem::remove(copy);
    // Success takes both exit code 0 and the closing sentence; otherwise the tool's whole output
    // is returned, so that the failed comparison with "" prints it.
    return code == 0 && out.find("processed successfully") != std::string::npos ? "" : out;
  }
  // Returns the first table entry with a partition number. Without one the test is marked as
  // failed but goes on with an empty entry, since a function that returns a value cannot use
  // ASSERT.
  PartitionEntry FirstPartition(uint32_t disk) {
    for (const auto& e : LayoutOf(disk).entries)
      if (e.partitionNumber) return e;
    ADD_FAILURE() << "no partition";
    return {};
  }
  // File name to contents, refilled by MakeNtfsVolume and read by ExpectFilesIntact.
  std::map<std::string, std::string> files_;
};

struct StyleCase {
  const char* name;
  bool gpt;
  uint32_t sector;
};
// GoogleTest finds this overload by argument lookup and shows the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const StyleCase& c, std::ostream* os) { *os << c.name; }

class ShrinkStyleTest : public ShrinkTest, public ::testing::WithParamInterface<StyleCase> {};

TEST_P(ShrinkStyleTest, ShrinksByFiftyMegabytesAndFreesTheSpace) {
  if (auto why = WhyNoFuseMounts(); !why.empty()) GTEST_SKIP() << why;
  if (!HavePartitionTools() || !HaveTool("ntfsfix")) GTEST_SKIP() << "partition tools and ntfsfix are needed";
  const StyleCase& c = GetParam();
  // A 100 MiB partition from 1 to 101 MiB leaves 3 MiB at the end of the disk, room for the backup
  // table of the GPT cases.
  uint32_t disk = MakeNtfsVolume(c.gpt, c.sector, 100, 104);
  PartitionEntry before = FirstPartition(disk);
  ASSERT_EQ(before.partitionLength, 100 * kMiB);

  uint64_t maxBefore = 0;
  ASSERT_EQ(shrink::QueryMaxShrink('D', &maxBefore), 1);
  // Both start at 9 so that the zeros expected after a success must have been written by the call.
  uint32_t lastError = 9, stage = 9;
  EXPECT_EQ(shrink::GetShrinkError(&lastError, &stage), 0u);
  EXPECT_EQ(lastError, 0u);
  // A 100 MiB NTFS with 6 MiB of files gives up most of it, but not all.
  EXPECT_GT(maxBefore, 60u);
  EXPECT_LT(maxBefore, 95u);

  ASSERT_EQ(shrink::ShrinkVolume('D', 50), 1);
  EXPECT_EQ(shrink::GetShrinkError(&lastError, &stage), 0u);
  EXPECT_EQ(lastError, 0u);

  PartitionEntry after = FirstPartition(disk);
  // Only the end of the partition may move: the NTFS begins at its first sector, so a changed
  // start would lose the volume.
  EXPECT_EQ(after.startingOffset, before.startingOffset);
  EXPECT_EQ(after.partitionLength, before.partitionLength - 50 * kMiB) << "exactly 50 MiB shorter";
  if (c.gpt) {
    // A rewritten entry must keep its GUID, as a new one would make it another partition to
    // whatever remembers it. MBR entries have no such field.
    EXPECT_EQ(after.gpt.partitionId, before.gpt.partitionId);
  }
  EXPECT_EQ(CheckTable(ImageOf(Machine(), disk), c.sector, c.gpt ? "gpt" : "dos"), "");

  // D: is the same volume, mounted again with every file as it was.
  EXPECT_EQ(DriveLetterOf(IdentityOfPartition(LayoutOf(disk), after)), 'D');
  std::unique_ptr<Volume> volume;
  ASSERT_EQ(Volume::Open('D', &volume), ERROR_SUCCESS);
  EXPECT_TRUE(volume->IsMounted());
  VolumeInformation info;
  ASSERT_EQ(volume->GetInformation(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.fileSystemName, "NTFS");
  EXPECT_EQ(info.label, "SHRINKME");
  EXPECT_EQ(info.bytesPerSector, c.sector);
  // NTFS keeps a copy of its boot sector in the sector after the ones it counts, hence the + 1. A
  // 50 MiB partition with 512-byte sectors has 102400 of them, so the file system may count at
  // most 102399.
  EXPECT_LE((info.totalSectors + 1) * info.bytesPerSector, after.partitionLength);
  // The handle is closed here so that it is not a second opener of D: during the query and the
  // dismount below.
  volume.reset();
  ExpectFilesIntact();

  uint64_t maxAfter = 0;
  ASSERT_EQ(shrink::QueryMaxShrink('D', &maxAfter), 1);
  // Both maxima are rounded down to whole MiB and the minimum itself may shift a little in the
  // resize, hence the tolerance of 1: a maximum of 90 before may become 39, 40 or 41.
  EXPECT_NEAR(static_cast<double>(maxAfter), static_cast<double>(maxBefore) - 50, 1.0);

  ASSERT_EQ(DismountLetter('D'), ERROR_SUCCESS);
  EXPECT_EQ(CheckNtfs(disk, after.startingOffset, after.partitionLength), "");
}

// The last argument turns the case's name into the test's suffix, which must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Styles, ShrinkStyleTest,
                         ::testing::Values(StyleCase{"Mbr512", false, 512}, StyleCase{"Gpt512", true, 512},
                                           StyleCase{"Mbr4096", false, 4096}, StyleCase{"Gpt4096", true, 4096}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(ShrinkTest, MoreThanTheMaximumShrinksByTheMaximumAndZeroDoesNothing) {
  if (auto why = WhyNoFuseMounts(); !why.empty()) GTEST_SKIP() << why;
  if (!HavePartitionTools() || !HaveTool("ntfsfix")) GTEST_SKIP() << "partition tools and ntfsfix are needed";
  uint32_t disk = MakeNtfsVolume(false, 512, 80, 82);
  // The snapshot is taken while D: is dismounted, so that it holds everything written so far, and
  // D: is mounted again for the call under test.
  ASSERT_EQ(DismountLetter('D'), ERROR_SUCCESS);
  const std::string image = ReadWholeFile(ImageOf(Machine(), disk));
  ASSERT_EQ(MountLetter('D'), ERROR_SUCCESS);

  // 0 MB: found, nothing asked of the volume, not even a dismount.
  ASSERT_EQ(shrink::ShrinkVolume('D', 0), 1);
  EXPECT_EQ(shrink::GetShrinkError(nullptr, nullptr), 0u);
  ASSERT_EQ(DismountLetter('D'), ERROR_SUCCESS);
  // The comparison covers the whole disk, so neither the call nor the mount and dismount around it
  // may change a byte.
  EXPECT_TRUE(ReadWholeFile(ImageOf(Machine(), disk)) == image);
  ASSERT_EQ(MountLetter('D'), ERROR_SUCCESS);

  uint64_t maximum = 0;
  ASSERT_EQ(shrink::QueryMaxShrink('D', &maximum), 1);
  ASSERT_GT(maximum, 0u);
  // Asking for too much is not an error; the request is cut to the maximum. 2^40 MB is 2^60 bytes,
  // which still fits in 64 bits. With a maximum of 70 the 80 MiB partition would end up at 10 MiB.
  ASSERT_EQ(shrink::ShrinkVolume('D', 1ull << 40), 1) << "a million terabytes";
  EXPECT_EQ(FirstPartition(disk).partitionLength, 80 * kMiB - maximum * kMiB);
  ExpectFilesIntact();
  uint64_t left = 99;
  ASSERT_EQ(shrink::QueryMaxShrink('D', &left), 1);
  EXPECT_LE(left, 1u) << "at its minimum";
  // Nothing more to take: found, and the volume stays as it is.
  PartitionEntry smallest = FirstPartition(disk);
  // With 1 MB left a further shrink would rightly take it and change the length, so the check that
  // nothing happens applies only at 0.
  if (left == 0) {
    ASSERT_EQ(shrink::ShrinkVolume('D', 10), 1);
    EXPECT_EQ(FirstPartition(disk).partitionLength, smallest.partitionLength);
  }
  ExpectFilesIntact();
  ASSERT_EQ(DismountLetter('D'), ERROR_SUCCESS);
  EXPECT_EQ(CheckNtfs(disk, smallest.startingOffset, smallest.partitionLength), "");
  EXPECT_EQ(CheckTable(ImageOf(Machine(), disk), 512, "dos"), "");
}

TEST_F(ShrinkTest, StagesOfLettersThatCannotShrink) {
  if (auto why = WhyNoFuseMounts(); !why.empty()) GTEST_SKIP() << why;
  // E: a FAT32 volume, lettered and mounted.
  uint32_t disk = AddVirtualDisk(42 * kMiB);
  WriteLayout(disk, false, {{1, 40, 0x0C}}, 0xFA7);
  ASSERT_EQ(ScanVolumes(), ERROR_SUCCESS);
  ASSERT_EQ(RunFormatCommand("FORMAT.COM D: /FS:FAT32 /Q /X /Y"), 0u);
  // The lowercase 'e' is refused although E lies between C and Z, so letters must be capitals, and
  // '@' is the character just before 'A'. Q is a valid letter without a volume and is the only
  // case with a system error. D shows that result 0 can come with no stage at all: the volume was
  // found but is of a kind that cannot shrink.
  struct Case {
    char letter;
    int32_t result;
    uint32_t stage;
    uint32_t lastError;
  } cases[] = {
      {'A', 0, kShrinkStageBadLetter, 0}, {'B', 0, kShrinkStageBadLetter, 0},
      {'e', 0, kShrinkStageBadLetter, 0}, {'@', 0, kShrinkStageBadLetter, 0},
      {'Q', 0, kShrinkStageNoVolume, ERROR_FILE_NOT_FOUND},
      {'D', 0, kShrinkStageNone, 0},  // FAT32: not a volume that can shrink
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letter);
    // The markers differ from the expected values, so a number that should stay untouched and one
    // that should be written can be told apart.
    uint64_t mb = 1234;
    uint32_t lastError = 99, stage = 99;
    EXPECT_EQ(shrink::QueryMaxShrink(c.letter, &mb), c.result);
    EXPECT_EQ(mb, 1234u);
    EXPECT_EQ(shrink::GetShrinkError(&lastError, &stage), c.stage);
    EXPECT_EQ(lastError, c.lastError);
    EXPECT_EQ(shrink::ShrinkVolume(c.letter, 10), c.result);
    // The pair is read again because each call sets it anew; the query and the shrink must report
    // the same stage for the same letter.
    EXPECT_EQ(shrink::GetShrinkError(&lastError, &stage), c.stage);
    EXPECT_EQ(stage, c.stage);
  }
  EXPECT_EQ(FirstPartition(disk).partitionLength, 40 * kMiB);

  // Without ntfsresize the back end cannot start.
  shrink::SetResizeProgram(RootPath() / "no-such-ntfsresize");
  uint32_t lastError = 0;
  // The same call on this FAT32 volume gave no stage a moment ago, so the missing program is
  // reported ahead of the unsuitable file system.
  EXPECT_EQ(shrink::ShrinkVolume('D', 10), 0);
  EXPECT_EQ(shrink::GetShrinkError(&lastError, nullptr), kShrinkStageNoResizer);
  EXPECT_EQ(lastError, ERROR_FILE_NOT_FOUND);
}

TEST_F(ShrinkTest, VolumeInUseIsRefusedWithNothingChanged) {
  if (auto why = WhyNoFuseMounts(); !why.empty()) GTEST_SKIP() << why;
  if (!HavePartitionTools()) GTEST_SKIP() << "partition tools are needed";
  uint32_t disk = MakeNtfsVolume(true, 512, 80, 84);
  PartitionEntry before = FirstPartition(disk);
  auto image = ImageOf(Machine(), disk);
  // The first MiB lies before the partition and holds the primary GPT. The boot sector read below
  // holds the NTFS's own size, so together they would show a resize that was begun and not undone.
  auto table = [&] { return ReadImage(image, 0, kMiB); };
  const auto tableBefore = table();
  const auto bootBefore = ReadImage(image, before.startingOffset, 512);

  // An open file keeps the file system from being unmounted, which the shrink has to do first.
  int fd = ::open((Machine().DriveMountPoint('D') / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint32_t lastError = 0, stage = 0;
  EXPECT_EQ(shrink::ShrinkVolume('D', 20), 0);
  EXPECT_EQ(shrink::GetShrinkError(&lastError, &stage), kShrinkStageShrinkFailed);
  // Both refusals in this test share one stage, and only the system error tells them apart: busy
  // for an open file, access denied for a volume held by another opener.
  EXPECT_EQ(lastError, ERROR_BUSY);
  char first = 0;
  EXPECT_EQ(::pread(fd, &first, 1, 0), 1) << "the open file still reads";
  EXPECT_EQ(first, files_["big.bin"][0]);
  ::close(fd);

  // Another opener holds the volume: the lock is refused.
  std::unique_ptr<Volume> holder;
  ASSERT_EQ(Volume::Open('D', &holder), ERROR_SUCCESS);
  EXPECT_EQ(shrink::ShrinkVolume('D', 20), 0);
  EXPECT_EQ(shrink::GetShrinkError(&lastError, nullptr), kShrinkStageShrinkFailed);
  EXPECT_EQ(lastError, ERROR_ACCESS_DENIED);
  // The holder must go before the volume is opened again below, and the checks that follow cover
  // both refused attempts.
  holder.reset();

  EXPECT_EQ(FirstPartition(disk).partitionLength, before.partitionLength);
  EXPECT_TRUE(table() == tableBefore);
  EXPECT_TRUE(ReadImage(image, before.startingOffset, 512) == bootBefore);
  std::unique_ptr<Volume> volume;
  ASSERT_EQ(Volume::Open('D', &volume), ERROR_SUCCESS);
  EXPECT_TRUE(volume->IsMounted());
  volume.reset();
  ExpectFilesIntact();
}

TEST_F(ShrinkTest, DamagedFileSystemFailsAndLeavesTheImageAsItWas) {
  if (auto why = WhyNoFuseMounts(); !why.empty()) GTEST_SKIP() << why;
  uint32_t disk = MakeNtfsVolume(false, 512, 60, 62);
  // The image is edited directly below, which must not happen under a mounted file system.
  ASSERT_EQ(DismountLetter('D'), ERROR_SUCCESS);
  // The first record of the $MFT loses its "FILE" signature.
  auto image = ImageOf(Machine(), disk);
  std::vector<uint8_t> boot = ReadImage(image, kMiB, 512);
  // The boot sector gives the bytes per sector as a little-endian pair at 0x0B and the sectors per
  // cluster at 0x0D. The bytes 0x00 0x02 and 8 give 512 * 8 = 4096.
  uint64_t clusterBytes = static_cast<uint64_t>(boot[0x0B] | boot[0x0C] << 8) * boot[0x0D];
  uint64_t mftCluster = 0;
  // The $MFT's first cluster is a little-endian 64-bit number at 0x30, so the loop starts with its
  // highest byte. Cluster 4 with 4096-byte clusters would put the table at 1048576 + 16384 =
  // 1064960 in the image.
  for (int i = 7; i >= 0; --i) mftCluster = mftCluster << 8 | boot[0x30 + i];
  uint64_t mft = kMiB + mftCluster * clusterBytes;
  // Confirms the computed place before it is overwritten, as a wrong offset would damage something
  // else and test another failure.
  ASSERT_EQ(ReadImage(image, mft, 4), (std::vector<uint8_t>{'F', 'I', 'L', 'E'}));
  WriteImage(image, mft, {'X', 'X', 'X', 'X'});
  // Taken after the damage, so the final comparison looks only at what the shrink and the query
  // did.
  const std::string before = ReadWholeFile(image);

  uint32_t lastError = 0;
  EXPECT_EQ(shrink::ShrinkVolume('D', 20), 0);
  EXPECT_EQ(shrink::GetShrinkError(&lastError, nullptr), kShrinkStageShrinkFailed);
  EXPECT_EQ(lastError, ERROR_INVALID_DATA);
  uint64_t mb = 5;
  // A result of 1 does not mean the number was filled in: a caller has to set it beforehand to
  // recognise an unknown maximum.
  EXPECT_EQ(shrink::QueryMaxShrink('D', &mb), 1) << "found, but its maximum is not known";
  EXPECT_EQ(mb, 5u);
  // Anything still mounted is taken down before the image is read for the last time.
  UnmountEverything(Machine());
  EXPECT_TRUE(ReadWholeFile(image) == before) << "table and file system byte for byte as they were";
}

}  // namespace
}  // namespace kelvara::testing
