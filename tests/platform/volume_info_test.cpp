// Volume information from boot sectors: file systems made by the real mkfs tools are recognised
// with the names and labels Windows reports, checked against blkid; damaged boot sectors give RAW
// or an empty label, never a read outside the volume.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>

#include "mount_test_support.h"
#include "platform/volume_info.h"

namespace kelvara::testing {
namespace {

class VolumeInfoTest : public MachineRootTest {
 protected:
  std::filesystem::path MakeImage(const std::string& name, uint64_t bytes) {
    std::filesystem::path p = RootPath() / name;
    std::ofstream(p).close();
    std::filesystem::resize_file(p, bytes);
    return p;
  }
  std::string Blkid(const std::filesystem::path& image, const std::string& tag) {
    std::string out;
    RunTool({SbinTool("blkid"), "-p", "-o", "value", "-s", tag, image.string()}, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
};

struct MkfsCase {
  const char* name;
  uint64_t sizeMiB;
  std::vector<std::string> mkfs;  // the image path is appended
  FileSystemKind kind;
  const char* fileSystemName;
  const char* label;
  const char* blkidVersion;  // what blkid calls it, as the independent check
};

TEST_F(VolumeInfoTest, RecognisesWhatMkfsWrote) {
  if (!HaveTool("blkid") && ::access("/usr/sbin/blkid", X_OK) != 0 && ::access("/sbin/blkid", X_OK) != 0)
    GTEST_SKIP() << "blkid is not installed";
  const std::vector<MkfsCase> cases = {
      {"fat12", 2, {SbinTool("mkfs.fat"), "-F", "12", "-n", "SMALL", "-i", "1234ABCD"}, FileSystemKind::kFat12, "FAT", "SMALL", "FAT12"},
      {"fat16", 20, {SbinTool("mkfs.fat"), "-F", "16", "-n", "MIDDLE VOL", "-i", "0BADF00D"}, FileSystemKind::kFat16, "FAT", "MIDDLE VOL", "FAT16"},
      {"fat32", 40, {SbinTool("mkfs.fat"), "-F", "32", "-n", "KELVARA-VOL", "-i", "CAFE0001"}, FileSystemKind::kFat32, "FAT32", "KELVARA-VOL", "FAT32"},
      {"fat32nolabel", 40, {SbinTool("mkfs.fat"), "-F", "32"}, FileSystemKind::kFat32, "FAT32", "", "FAT32"},
      {"ntfs", 16, {SbinTool("mkfs.ntfs"), "-Q", "-F", "-L", "Ntfs Läbel"}, FileSystemKind::kNtfs, "NTFS", "Ntfs Läbel", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = MakeImage(std::string(c.name) + ".img", c.sizeMiB * kMiB);
    std::vector<std::string> argv = c.mkfs;
    argv.push_back(image.string());
    std::string out;
    ASSERT_EQ(RunTool(argv, &out), 0) << out;
    VolumeInformation info;
    ASSERT_EQ(ProbeVolumeFile(image, 0, c.sizeMiB * kMiB, &info), ERROR_SUCCESS);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.fileSystemName, c.fileSystemName);
    EXPECT_EQ(info.label, c.label);
    EXPECT_EQ(info.label, Blkid(image, "LABEL"));
    if (c.blkidVersion) {
      EXPECT_EQ(Blkid(image, "VERSION"), c.blkidVersion);
    }
    // blkid prints the FAT serial as XXXX-XXXX, the NTFS one as 16 hex digits.
    std::string uuid = Blkid(image, "UUID");
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    ASSERT_GE(uuid.size(), 8u);
    EXPECT_EQ(info.serialNumber, std::stoul(uuid.substr(uuid.size() - 8), nullptr, 16));
  }
}

TEST_F(VolumeInfoTest, ExFatWhenTheToolIsThere) {
  std::string mkfs = SbinTool("mkfs.exfat");
  if (::access(mkfs.c_str(), X_OK) != 0) GTEST_SKIP() << "mkfs.exfat is not installed";
  auto image = MakeImage("exfat.img", 32 * kMiB);
  std::string out;
  ASSERT_EQ(RunTool({mkfs, "-L", "EXLABEL", image.string()}, &out), 0) << out;
  VolumeInformation info;
  ASSERT_EQ(ProbeVolumeFile(image, 0, 32 * kMiB, &info), ERROR_SUCCESS);
  EXPECT_EQ(info.fileSystemName, "exFAT");
  EXPECT_EQ(info.label, "EXLABEL");
}

TEST_F(VolumeInfoTest, ExFatLabelFromItsRootFolderEntry) {
  // An exFAT volume laid out by hand: 512-byte sectors, 8 sectors per cluster, the cluster heap
  // at sector 128, the root folder in cluster 4 with a volume-label entry (type 0x83).
  const uint64_t length = 4 * kMiB;
  auto image = MakeImage("exfat-hand.img", length);
  std::vector<uint8_t> bs(512, 0);
  bs[0] = 0xEB, bs[1] = 0x76, bs[2] = 0x90;
  std::memcpy(&bs[3], "EXFAT   ", 8);
  auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) bs[at + i] = static_cast<uint8_t>(v >> (8 * i)); };
  put32(0x58, 128);          // cluster heap offset (sectors)
  put32(0x5C, 900);          // cluster count
  put32(0x60, 4);            // first cluster of the root folder
  put32(0x64, 0x5EED1234);   // serial number
  bs[0x6C] = 9, bs[0x6D] = 3;
  bs[510] = 0x55, bs[511] = 0xAA;
  uint8_t entry[32] = {0x83, 7};
  const char* text = "EXLABEL";
  for (int i = 0; i < 7; ++i) entry[2 + 2 * i] = static_cast<uint8_t>(text[i]);
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.write(reinterpret_cast<const char*>(bs.data()), 512);
  f.seekp((128 + 2 * 8) * 512);
  f.write(reinterpret_cast<const char*>(entry), 32);
  f.close();
  VolumeInformation info;
  ASSERT_EQ(ProbeVolumeFile(image, 0, length, &info), ERROR_SUCCESS);
  EXPECT_EQ(info.fileSystemName, "exFAT");
  EXPECT_EQ(info.label, "EXLABEL");
  EXPECT_EQ(info.serialNumber, 0x5EED1234u);
  EXPECT_EQ(info.bytesPerCluster, 4096u);
}

TEST_F(VolumeInfoTest, RootFolderLabelWinsOverTheBootSectorCopy) {
  // Windows shows the label entry of the root folder; a stale copy in the boot sector is ignored.
  auto image = MakeImage("relabel.img", 20 * kMiB);
  ASSERT_EQ(RunTool({SbinTool("mkfs.fat"), "-F", "16", "-n", "ROOTLABEL", image.string()}), 0);
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(0x2B);
  f.write("STALE      ", 11);
  f.close();
  VolumeInformation info;
  ASSERT_EQ(ProbeVolumeFile(image, 0, 20 * kMiB, &info), ERROR_SUCCESS);
  EXPECT_EQ(info.label, "ROOTLABEL");
}

TEST_F(VolumeInfoTest, DamagedBootSectorsAreRawOrUnlabelled) {
  auto image = MakeImage("fat.img", 20 * kMiB);
  ASSERT_EQ(RunTool({SbinTool("mkfs.fat"), "-F", "16", "-n", "GOOD", image.string()}), 0);
  std::string good = ReadWholeFile(image).substr(0, 512);

  auto probe = [&](const std::string& sector, uint64_t volumeLength) {
    // The volume is only the given sector and zeros behind it; every read must stay inside.
    std::vector<uint8_t> volume(volumeLength, 0);
    std::memcpy(volume.data(), sector.data(), std::min<size_t>(sector.size(), volume.size()));
    VolumeInformation info;
    auto read = [&](uint64_t off, void* buf, uint32_t len) -> WinError {
      EXPECT_LE(off + len, volumeLength) << "read outside the volume";
      if (off + len > volumeLength) return ERROR_SECTOR_NOT_FOUND;
      std::memcpy(buf, volume.data() + off, len);
      return ERROR_SUCCESS;
    };
    EXPECT_EQ(ProbeVolume(read, volumeLength, &info), ERROR_SUCCESS);
    return info;
  };
  auto patched = [&](size_t offset, std::initializer_list<uint8_t> bytes) {
    std::string s = good;
    size_t i = offset;
    for (uint8_t b : bytes) s[i++] = static_cast<char>(b);
    return s;
  };

  EXPECT_EQ(probe(good, 20 * kMiB).fileSystemName, "FAT");
  EXPECT_EQ(probe(patched(0x0D, {0}), 20 * kMiB).kind, FileSystemKind::kRaw);        // no sectors per cluster
  EXPECT_EQ(probe(patched(0x0B, {3, 0}), 20 * kMiB).kind, FileSystemKind::kRaw);     // 3-byte sectors
  EXPECT_EQ(probe(patched(0x10, {0}), 20 * kMiB).kind, FileSystemKind::kRaw);        // no FAT
  EXPECT_EQ(probe(patched(510, {0, 0}), 20 * kMiB).kind, FileSystemKind::kRaw);      // no boot signature
  EXPECT_EQ(probe(std::string(512, '\0'), 20 * kMiB).kind, FileSystemKind::kRaw);
  // The root folder lies behind the end of a cut-off volume: the boot sector's label stands.
  VolumeInformation cut = probe(good, 4096);
  EXPECT_EQ(cut.fileSystemName, "FAT");
  EXPECT_EQ(cut.label, "GOOD");

  // NTFS with its MFT far outside the volume and an absurd record size: NTFS, no label.
  std::string ntfs(512, '\0');
  ntfs[0] = '\xEB';
  std::memcpy(&ntfs[3], "NTFS    ", 8);
  ntfs[0x0B] = 0x00, ntfs[0x0C] = 0x02;  // 512 bytes per sector
  ntfs[0x0D] = 8;
  std::memset(&ntfs[0x30], 0x7F, 8);     // MFT cluster
  ntfs[0x40] = static_cast<char>(0xE1);  // 2^31-byte records
  ntfs[510] = 0x55, ntfs[511] = static_cast<char>(0xAA);
  VolumeInformation n = probe(ntfs, 1 * kMiB);
  EXPECT_EQ(n.fileSystemName, "NTFS");
  EXPECT_EQ(n.label, "");
  ntfs[0x0D] = 3;  // not a power of two
  EXPECT_EQ(probe(ntfs, 1 * kMiB).kind, FileSystemKind::kRaw);
}

TEST_F(VolumeInfoTest, FreeSpaceOfAFolderMatchesStatvfsOfDf) {
  // df's own reading of the same file system, in 1-KiB blocks.
  std::string out;
  ASSERT_EQ(RunTool({"df", "-k", "--output=size", RootPath().string()}, &out), 0);
  uint64_t dfKiB = std::stoull(out.substr(out.find('\n') + 1));
  FreeSpace space;
  ASSERT_EQ(FreeSpaceOfMount(RootPath(), &space), ERROR_SUCCESS);
  EXPECT_EQ(space.totalBytes / 1024, dfKiB);
  EXPECT_LE(space.freeBytesAvailable, space.totalFreeBytes);
  EXPECT_EQ(FreeSpaceOfMount(RootPath() / "missing", &space), ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace kelvara::testing
