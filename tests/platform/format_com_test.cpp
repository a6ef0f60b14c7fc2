// FORMAT.COM: the command lines it takes, and its fatal errors (exit code 4) with the partition
// table and every other volume left as they were.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include "mount_test_support.h"
#include "platform/drive_letters.h"
#include "platform/format_tool.h"
#include "platform/mount_manager.h"

namespace kelvara::testing {
namespace {

TEST(FormatArguments, TakesExactlyTheProgramsCommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    char letter;
    const char* fs;
    const char* label;
  };
  const std::vector<Case> cases = {
      {{"E:", "/FS:FAT32", "/Q", "/X"}, true, 'E', "FAT32", nullptr},
      {{"e:", "/fs:ntfs", "/V:KELVARA-VOL", "/q", "/x", "/y"}, true, 'E', "NTFS", "KELVARA-VOL"},
      {{"Z:", "/FS:FAT", "/V:data", "/Q", "/X", "/Y"}, true, 'Z', "FAT", "DATA"},  // FAT labels are upper case
      {{"F:", "/Y", "/X", "/Q", "/FS:FAT"}, true, 'F', "FAT", nullptr},
      {{"B:", "/FS:FAT", "/Q", "/X"}, true, 'B', "FAT", nullptr},  // parsed; refused later as a drive
      {{}, false, 0, nullptr, nullptr},
      {{"E", "/FS:FAT", "/Q", "/X"}, false, 0, nullptr, nullptr},
      {{"EE:", "/FS:FAT", "/Q", "/X"}, false, 0, nullptr, nullptr},
      {{"E:", "/FS:EXT4", "/Q", "/X"}, false, 0, nullptr, nullptr},
      {{"E:", "/Q", "/X"}, false, 0, nullptr, nullptr},
      {{"E:", "/FS:FAT", "/X"}, false, 0, nullptr, nullptr},
      {{"E:", "/FS:FAT", "/Q"}, false, 0, nullptr, nullptr},
      {{"E:", "/FS:FAT", "/Q", "/X", "/Q"}, false, 0, nullptr, nullptr},
      {{"E:", "/FS:FAT", "/FS:NTFS", "/Q", "/X"}, false, 0, nullptr, nullptr},
      {{"E:", "/FS:FAT", "/Q", "/X", "/P:2"}, false, 0, nullptr, nullptr},
      {{"E:", "/FS:FAT", "/V:TWELVE CHARS", "/Q", "/X"}, false, 0, nullptr, nullptr},
      {{"E:", "/FS:FAT", "/V:A.B", "/Q", "/X"}, false, 0, nullptr, nullptr},
      {{"E:", "/FS:NTFS", "/V:a label of thirty-three characters", "/Q", "/X"}, false, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    FormatRequest r;
    std::string why;
    ASSERT_EQ(ParseFormatArguments(c.args, &r, &why), c.ok) << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(r.letter, c.letter);
    EXPECT_EQ(r.fileSystem, c.fs);
    EXPECT_EQ(r.hasLabel, c.label != nullptr);
    if (c.label) {
      EXPECT_EQ(r.label, c.label);
    }
  }
}

class FormatComTest : public MountingTest {
 protected:
  ProcessResult Format(const std::vector<std::string>& args) {
    std::vector<std::string> argv{BuildPath("src/platform/tools/FORMAT.COM").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }
  std::string Digest(const std::filesystem::path& file) {
    std::string data = ReadWholeFile(file);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
  }
  // Disk with two lettered partitions, D: (RAW, 20 MiB) and E: (FAT, 8 MiB), not mounted.
  uint32_t TwoVolumeDisk() {
    uint32_t disk = AddVirtualDisk(32 * kMiB);
    WriteLayout(disk, false, {{1, 20, 0x06}, {21, 8, 0x06}}, 0xF0F0);
    std::string out;
    EXPECT_EQ(RunTool({SbinTool("mkfs.fat"), "-F", "12", "-n", "OTHER", "--offset", std::to_string(21 * 2048),
                       VirtualDisks(Machine()).ImagePath(disk).string(), std::to_string(8 * 1024)},
                      &out),
              0)
        << out;
    for (uint64_t start : {1ull, 21ull}) {
      char letter = 0;
      for (char c = 'D'; c <= 'Z' && !letter; ++c) {
        VolumeIdentity id = VolumeIdentity::MbrPartition(0xF0F0, start * kMiB);
        if (DefineDriveLetter(c, id) == ERROR_SUCCESS) letter = c;
      }
    }
    return disk;
  }
};

TEST_F(FormatComTest, BadDrivesAndParametersChangeNothing) {
  uint32_t disk = TwoVolumeDisk();
  auto image = VirtualDisks(Machine()).ImagePath(disk);
  std::string before = Digest(image);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  } cases[] = {
      {{"B:", "/FS:FAT", "/Q", "/X"}, 4, "invalid drive"},
      {{"1:", "/FS:FAT", "/Q", "/X"}, 4, "invalid drive"},
      {{"C:", "/FS:NTFS", "/Q", "/X", "/Y"}, 4, "system"},
      {{"Q:", "/FS:FAT", "/Q", "/X", "/Y"}, 4, "does not exist"},
      {{"D:", "/FS:EXT4", "/Q", "/X"}, 1, "not FAT, FAT32 or NTFS"},
      {{"D:", "/FS:FAT", "/Q"}, 1, "/X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ProcessResult r = Format(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(Digest(image), before) << "a refused format changed the disk";
}

TEST_F(FormatComTest, VanishedDeviceIsFatalAndItsLetterIsDropped) {
  uint32_t disk = TwoVolumeDisk();
  auto image = VirtualDisks(Machine()).ImagePath(disk);
  std::string before = Digest(image);
  ASSERT_EQ(DriveLetterOf(VolumeIdentity::MbrPartition(0xF0F0, 1 * kMiB)), 'D');
  ASSERT_EQ(VirtualDisks(Machine()).SetAttached(disk, false), ERROR_SUCCESS);
  ProcessResult r = Format({"D:", "/FS:FAT", "/V:KELVARA-VOL", "/Q", "/X", "/Y"});
  EXPECT_EQ(r.exitCode, 4) << r.err;
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
  EXPECT_EQ(DriveLetterOf(VolumeIdentity::MbrPartition(0xF0F0, 1 * kMiB)), 0) << "the stale letter stays";
  EXPECT_EQ(Digest(image), before);
}

TEST_F(FormatComTest, MissingFormatterIsFatal) {
  if (geteuid() != 0) GTEST_SKIP() << "hiding the mkfs tools needs a private mount namespace (root)";
  if (!HaveTool("unshare")) GTEST_SKIP() << "unshare is not installed";
  uint32_t disk = TwoVolumeDisk();
  auto image = VirtualDisks(Machine()).ImagePath(disk);
  std::string before = Digest(image);
  // In a mount namespace of its own, the sbin folders (where mkfs.fat and mkfs.ntfs live) are empty.
  std::string script =
      "for d in /usr/sbin /sbin; do [ -L \"$d\" ] || [ ! -d \"$d\" ] || mount -t tmpfs none \"$d\" || exit 99; done; "
      "exec \"$0\" \"$@\"";
  for (const char* fs : {"/FS:FAT", "/FS:NTFS"}) {
    ProcessResult r = RunProcess({"unshare", "-m", "--propagation", "private", "sh", "-c", script,
                                  BuildPath("src/platform/tools/FORMAT.COM").string(), "D:", fs, "/Q", "/X", "/Y"});
    ASSERT_NE(r.exitCode, 99) << r.err;
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("is not installed"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Digest(image), before);
}

TEST_F(FormatComTest, BusyOrLockedVolumeIsNotFormatted) {
  if (auto why = WhyNoFuseMounts(); !why.empty()) GTEST_SKIP() << why;
  uint32_t disk = AddVirtualDisk(48 * kMiB);
  WriteLayout(disk, false, {{1, 20, 0x06}, {21, 20, 0x06}}, 0xB5B5);
  auto image = VirtualDisks(Machine()).ImagePath(disk);
  for (uint64_t start : {1ull, 21ull})
    ASSERT_EQ(RunTool({SbinTool("mkfs.fat"), "-F", "16", "-n", start == 1 ? "BUSY" : "OTHER", "--offset",
                       std::to_string(start * 2048), image.string(), std::to_string(20 * 1024)}),
              0);
  ASSERT_EQ(ScanVolumes(), ERROR_SUCCESS);
  std::filesystem::path d = Machine().DriveMountPoint('D');
  ASSERT_TRUE(IsMountPoint(d));
  ASSERT_TRUE(WriteWholeFile(d / "OPEN.TXT", "still here"));
  ASSERT_EQ(DismountLetter('E'), ERROR_SUCCESS);
  std::filesystem::path copy = RootPath() / "e.img";
  ASSERT_TRUE(CopyRegion(image, 21 * kMiB, 20 * kMiB, copy));
  std::string otherBefore = Digest(copy);
  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(PhysicalDrive::Open(disk, kDriveRead, &drive), ERROR_SUCCESS);
  DriveLayout layoutBefore;
  ASSERT_EQ(GetDriveLayout(*drive, &layoutBefore), ERROR_SUCCESS);
  drive.reset();

  int fd = ::open((d / "OPEN.TXT").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ProcessResult r = Format({"D:", "/FS:FAT", "/Q", "/X", "/Y"});
  EXPECT_EQ(r.exitCode, 4) << r.err;
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
  ::close(fd);
  EXPECT_TRUE(IsMountPoint(d)) << "a refused format must leave the volume mounted";
  EXPECT_EQ(ReadWholeFile(d / "OPEN.TXT"), "still here");

  // Another opener holding the volume lock: refused as well.
  std::unique_ptr<Volume> holder;
  ASSERT_EQ(Volume::Open('D', &holder), ERROR_SUCCESS);
  ASSERT_EQ(holder->Lock(), ERROR_SUCCESS);
  r = Format({"D:", "/FS:FAT", "/Q", "/X", "/Y"});
  EXPECT_EQ(r.exitCode, 4) << r.err;
  EXPECT_NE(r.err.find("locked"), std::string::npos) << r.err;
  holder.reset();
  EXPECT_EQ(ReadWholeFile(d / "OPEN.TXT"), "still here");

  ASSERT_TRUE(CopyRegion(image, 21 * kMiB, 20 * kMiB, copy));
  EXPECT_EQ(Digest(copy), otherBefore) << "the other volume changed";
  ASSERT_EQ(PhysicalDrive::Open(disk, kDriveRead, &drive), ERROR_SUCCESS);
  DriveLayout layoutAfter;
  ASSERT_EQ(GetDriveLayout(*drive, &layoutAfter), ERROR_SUCCESS);
  ASSERT_EQ(layoutAfter.entries.size(), layoutBefore.entries.size());
  for (size_t i = 0; i < layoutAfter.entries.size(); ++i) {
    EXPECT_EQ(layoutAfter.entries[i].startingOffset, layoutBefore.entries[i].startingOffset);
    EXPECT_EQ(layoutAfter.entries[i].partitionLength, layoutBefore.entries[i].partitionLength);
    EXPECT_EQ(layoutAfter.entries[i].mbr.partitionType, layoutBefore.entries[i].mbr.partitionType);
  }
}

// The sectors behind a driver letter, kept in memory (the driver keeps them encrypted on disk).
class MemoryVolume final : public SectorBackend {
 public:
  explicit MemoryVolume(uint64_t bytes) : bytes_(bytes, '\0') {}
  uint64_t SizeBytes() const override { return bytes_.size(); }
  uint32_t SectorSize() const override { return 512; }
  bool ReadOnly() const override { return false; }
  WinError ReadSectors(uint64_t off, void* buf, uint32_t len) override {
    std::memcpy(buf, bytes_.data() + off, len);
    return ERROR_SUCCESS;
  }
  WinError WriteSectors(uint64_t off, const void* buf, uint32_t len) override {
    std::memcpy(bytes_.data() + off, buf, len);
    return ERROR_SUCCESS;
  }
  WinError Flush() override { return ERROR_SUCCESS; }
  std::string bytes_;
};

TEST_F(FormatComTest, FormatsADriverLetterThroughItsBlockFile) {
  if (auto why = WhyNoFuseMounts(); !why.empty()) GTEST_SKIP() << why;
  auto owned = std::make_unique<MemoryVolume>(40 * kMiB);
  MemoryVolume* volume = owned.get();
  std::unique_ptr<FuseBlockFile> file;
  ASSERT_EQ(FuseBlockFile::Mount(BlockFileFolder(Machine(), 'K'), std::move(owned), &file), ERROR_SUCCESS);
  file->ServeInBackground();
  // A fresh secure volume has no file system yet: its letter is defined and stays unmounted.
  ASSERT_EQ(DefineDriverLetter('K', "\\Device\\NorvaultNI\\Volume3"), ERROR_SUCCESS);
  EXPECT_FALSE(IsMountPoint(Machine().DriveMountPoint('K')));

  ProcessResult r = Format({"K:", "/FS:FAT32", "/V:KELVARA-VOL", "/Q", "/X", "/Y"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(IsMountPoint(Machine().DriveMountPoint('K')));
  ASSERT_TRUE(WriteWholeFile(Machine().DriveMountPoint('K') / "IN.TXT", "behind the driver"));
  ASSERT_EQ(RemoveDriverLetter('K'), ERROR_SUCCESS);
  ASSERT_EQ(file->Unmount(), ERROR_SUCCESS);

  // The file system went to the driver's sectors, nowhere else.
  std::filesystem::path copy = RootPath() / "k.img";
  ASSERT_TRUE(WriteWholeFile(copy, volume->bytes_));
  std::string out;
  EXPECT_EQ(RunTool({SbinTool("fsck.fat"), "-n", copy.string()}, &out), 0) << out;
  if (HaveTool("mtype")) {
    EXPECT_EQ(RunTool({"mtype", "-i", copy.string(), "::IN.TXT"}, &out), 0) << out;
    EXPECT_EQ(out, "behind the driver");
  }
  VolumeInformation info;
  ASSERT_EQ(ProbeVolumeFile(copy, 0, 40 * kMiB, &info), ERROR_SUCCESS);
  EXPECT_EQ(info.fileSystemName, "FAT32");
  EXPECT_EQ(info.label, "KELVARA-VOL");
}

TEST_F(FormatComTest, KelvaractlFormatRunsTheSameFormatter) {
  // Usage errors and bad letters need no mounts.
  EXPECT_EQ(RunKelvaractl({"format", "D"}).exitCode, 2);
  EXPECT_EQ(RunKelvaractl({"format", "D:", "--fs", "EXT4", "--yes"}).exitCode, 2);
  ProcessResult r = RunKelvaractl({"format", "B:", "--fs", "FAT", "--yes"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("C: to Z:"), std::string::npos) << r.err;
  r = RunKelvaractl({"format", "Q:", "--yes"});
  EXPECT_EQ(r.exitCode, 1) << r.err;

  if (auto why = WhyNoFuseMounts(); !why.empty()) GTEST_SKIP() << why;
  uint32_t disk = AddVirtualDisk(48 * kMiB);
  WriteLayout(disk, false, {{1, 40, 0x0C}}, 0xC11);
  r = RunKelvaractl({"mountmgr", "scan"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("D: assigned"), std::string::npos) << r.out;
  // Without --fs the size decides: 40 MiB is FAT32.
  r = RunKelvaractl({"format", "D:", "--label", "Daten", "--yes"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunKelvaractl({"mountmgr", "list", "--json"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("\"fileSystem\":\"FAT32\",\"label\":\"DATEN\",\"mounted\":true"), std::string::npos) << r.out;
  // The formatter's refusal is the reason, after the letter's own colon.
  r = RunKelvaractl({"format", "D:", "--fs", "FAT32", "--label", "FAR-TOO-LONG", "--yes"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("kelvaractl: cannot format D: the volume label is longer than 11 characters", 0), 0u) << r.err;
  r = RunKelvaractl({"mountmgr", "dismount", "D:"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::filesystem::path copy = RootPath() / "d.img";
  ASSERT_TRUE(CopyRegion(VirtualDisks(Machine()).ImagePath(disk), kMiB, 40 * kMiB, copy));
  std::string out;
  EXPECT_EQ(RunTool({SbinTool("fsck.fat"), "-n", copy.string()}, &out), 0) << out;
}

}  // namespace
}  // namespace kelvara::testing
