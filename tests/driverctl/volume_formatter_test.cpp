// The formatter: FAT layouts, the key check sector, the file system fsck.fat finds in the
// decrypted data area, and its result codes.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>

#include "driverctl/sector_cipher.h"
#include "driverctl/volume_formatter.h"
#include "header_fixture.h"
#include "platform/virtual_disk.h"
#include "securevol/key_blocks.h"

namespace kelvara {
namespace {

using testing::SecureVolumeTest;
using testing::TestVolume;

constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;

struct LayoutCase {
  uint64_t bytes;
  uint32_t sectorSize;
  int fatType;
  uint32_t sectorsPerCluster, sectorsPerFat;
  uint32_t sizedFor;  // the cluster count the FAT is sized for (0: not checked)
  uint32_t holds;     // the clusters the file system really holds (0: not checked)
};

TEST(FatLayoutTest, PublishedCases) {
  const LayoutCase kCases[] = {
      {16 * kMiB, 512, 16, 1, 127, 0, 32480},
      {kGiB, 512, 32, 8, 2044, 261629, 261629},
      {kGiB, 4096, 32, 1, 256, 261601, 261600},
      {2 * kMiB, 512, 12, 1, 12, 0, 0},
      {300 * kMiB, 4096, 32, 1, 75, 0, 0},
      {100 * kGiB, 512, 32, 64, 0, 0, 0},
      {300 * kGiB, 4096, 32, 16, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " bytes, sector " << c.sectorSize);
    FatLayout f;
    ASSERT_TRUE(ComputeFatLayout(c.bytes, c.sectorSize, &f));
    EXPECT_EQ(f.fatType, c.fatType);
    EXPECT_EQ(f.sectorsPerCluster, c.sectorsPerCluster);
    EXPECT_EQ(f.reservedSectors, c.fatType == 32 ? 32u : 2u);
    EXPECT_EQ(f.rootEntries, c.fatType == 32 ? 0u : 512u);
    if (c.sectorsPerFat) {
      EXPECT_EQ(f.sectorsPerFat, c.sectorsPerFat);
    }
    if (c.sizedFor) {
      EXPECT_EQ(f.clusterCount, c.sizedFor);
    }
    if (c.holds) {
      uint64_t data = f.totalSectors - f.reservedSectors - 2ull * f.sectorsPerFat - (c.fatType == 32 ? 0 : f.rootDirectorySectors);
      EXPECT_EQ(data / f.sectorsPerCluster, c.holds);
    }
  }
  FatLayout f;
  EXPECT_FALSE(ComputeFatLayout((1ull << 32) * 512, 512, &f)) << "2^32 sectors get no file system";
  EXPECT_TRUE(ComputeFatLayout(((1ull << 32) - 1) * 512, 512, &f));
  EXPECT_FALSE(ComputeFatLayout(16 * 1024, 512, &f)) << "too small for a FAT";
  EXPECT_FALSE(ComputeFatLayout(16 * kMiB, 520, &f));
}

TEST(FatLayoutTest, BootSectorFields) {
  FatLayout f;
  ASSERT_TRUE(ComputeFatLayout(kGiB, 512, &f));
  std::vector<uint8_t> b(512);
  BuildFatBootSector(f, b.data());
  EXPECT_EQ(b[0], 0xEB);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[3]), 8), "MSDOS5.0");
  EXPECT_EQ(b[13], 8);
  EXPECT_EQ(b[14] | b[15] << 8, 32);
  EXPECT_EQ(b[22] | b[23] << 8, 0) << "FAT32 keeps the 16-bit FAT size at 0";
  EXPECT_EQ(b[36] | b[37] << 8, 2044);
  EXPECT_EQ(b[44], 2);
  EXPECT_EQ(b[48], 1);
  EXPECT_EQ(b[50], 6);
  EXPECT_EQ(b[66], 0x29);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[71]), 11), "KELVARA-VOL");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[82]), 8), "FAT32   ");
  EXPECT_EQ(b[510], 0x55);
  EXPECT_EQ(b[511], 0xAA);
  ASSERT_TRUE(ComputeFatLayout(16 * kMiB, 512, &f));
  BuildFatBootSector(f, b.data());
  EXPECT_EQ(b[19] | b[20] << 8, 32768) << "below 0x10000 sectors the 16-bit total is used";
  EXPECT_EQ(b[38], 0x29);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[54]), 8), "FAT16   ");
}

TEST(FormatterPathTest, DevicePaths) {
  uint32_t n = 0;
  EXPECT_TRUE(ParsePhysicalDrivePath("\\\\.\\PHYSICALDRIVE12", &n));
  EXPECT_EQ(n, 12u);
  EXPECT_TRUE(ParsePhysicalDrivePath("\\Device\\Harddisk3", &n));
  EXPECT_EQ(n, 3u);
  EXPECT_FALSE(ParsePhysicalDrivePath("\\\\.\\PHYSICALDRIVE", &n));
  EXPECT_FALSE(ParsePhysicalDrivePath("\\\\.\\PHYSICALDRIVE1x", &n));
  EXPECT_FALSE(ParsePhysicalDrivePath("/dev/sda", &n));
}

class VolumeFormatterTest : public SecureVolumeTest {
 protected:
  // The master key and cipher of a volume, from its password.
  std::unique_ptr<SectorCipher> OpenCipher(const TestVolume& v, const char* password) {
    char pw[32];
    snprintf(pw, sizeof pw, "%s", password);
    uint8_t dkb[128];
    SecureHeaderInfo info;
    EXPECT_EQ(ReadSecureHeader(Where(v), pw, &info, dkb), 1);
    auto* d = reinterpret_cast<DriverKeyBlock*>(dkb);
    d->iterations = kPbkdf2Iterations;
    uint8_t key[32];
    EXPECT_EQ(UnwrapDriverKeyBlock(dkb, key), DriverKeyResult::kOk);
    return SectorCipher::Create(info.cipherId, key, d->chaining, info.encryptionRatio, installation::SectorIvBase());
  }

  std::vector<uint8_t> DecryptedDataArea(const TestVolume& v, SectorCipher& c) {
    auto data = RawBytes(v, v.start + kMiB, v.length - kMiB);
    c.Decrypt(data.data(), data.size(), v.sectorSize, static_cast<uint32_t>((v.start + kMiB) / v.sectorSize));
    return data;
  }

  testing::ProcessResult Fsck(const std::vector<uint8_t>& image) {
    auto path = RootPath() / "volume.img";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return testing::RunProcess({"fsck.fat", "-n", "-v", path.string()});
  }
};

TEST_F(VolumeFormatterTest, KeyCheckSectorDecrypts) {
  TestVolume v = NewDisk(64 * kMiB, 4096, 4 * kMiB, 20 * kMiB);
  ASSERT_EQ(Create(v, "", "pw", 3), 1);
  auto c = OpenCipher(v, "pw");
  ASSERT_NE(c, nullptr);
  auto raw = RawBytes(v, v.start + kMiB - 4096, 4096);
  auto plain = raw;
  c->Decrypt(plain.data(), 4096, 4096, SectorCipher::kKeyCheckSectorNumber);
  auto pattern = installation::KeyCheckPattern();
  EXPECT_EQ(memcmp(plain.data() + 64, pattern.data(), 8), 0);
  auto be64 = [&](size_t at) {
    uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x = x << 8 | plain[at + i];
    return x;
  };
  uint64_t now = LocalFileTimeNow();
  EXPECT_LT(now - be64(76), 600000000ull) << "within a minute of now";
  EXPECT_LE(be64(76), be64(84));
  EXPECT_EQ(be64(92), 0u);
  for (size_t i = 0; i < 4096; ++i) {
    if (i < 64 || i >= 100) {
      ASSERT_EQ(plain[i], 0) << i;
    }
  }
  // Under its ordinary sector number the sector's first block does not decrypt to zeros.
  auto other = raw;
  c->Decrypt(other.data(), 4096, 4096, static_cast<uint32_t>((v.start + kMiB - 4096) / 4096));
  EXPECT_NE(std::vector<uint8_t>(other.begin(), other.begin() + 8), std::vector<uint8_t>(8, 0));

  // A password change leaves the data area alone: the new password gives the same key.
  char oldPw[] = "pw", newPw[] = "other";
  WinError err;
  ASSERT_EQ(ChangeVolumePassword(Where(v), oldPw, newPw, &err), 1);
  auto again = OpenCipher(v, "other");
  auto check = raw;
  again->Decrypt(check.data(), 4096, 4096, SectorCipher::kKeyCheckSectorNumber);
  EXPECT_EQ(check, plain);
}

// The decrypted data area is a clean FAT12, FAT16 or FAT32 file system for fsck.fat.
TEST_F(VolumeFormatterTest, DecryptedFileSystemsAreClean) {
  if (!testing::HaveTool("fsck.fat")) GTEST_SKIP() << "fsck.fat (dosfstools) is not installed";
  struct Case {
    uint64_t length;
    uint32_t sectorSize;
    uint8_t cipher, ratio;
    const char* fatType;
  };
  const Case kCases[] = {
      {3 * kMiB, 512, 1, 0, "FAT12"},
      {17 * kMiB, 512, 3, 1, "FAT16"},
      {301 * kMiB, 4096, 4, 0, "FAT32"},
      {301 * kMiB, 512, 1, 4, "FAT32"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fatType);
    TestVolume v = NewDisk(c.length + 2 * kMiB, c.sectorSize, kMiB, c.length);
    ASSERT_EQ(Create(v, "", "pw", c.cipher, c.ratio), 1);
    auto cipher = OpenCipher(v, "pw");
    auto image = DecryptedDataArea(v, *cipher);
    size_t at = std::string(c.fatType) == "FAT32" ? 82 : 54;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&image[at]), 5), c.fatType);
    auto r = Fsck(image);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
}

TEST_F(VolumeFormatterTest, ResultCodes) {
  TestVolume v = NewDisk(64 * kMiB, 512, kMiB, 20 * kMiB);
  uint8_t dkb[128];
  ASSERT_EQ(Create(v, "", "pw", 1, 0, dkb), 1);
  std::string path = PhysicalDrivePath(v.disk);
  uint32_t off = static_cast<uint32_t>(2 * kMiB - 512), len = static_cast<uint32_t>(19 * kMiB);
  EXPECT_EQ(FormatVolume(nullptr, off, 0, len, 0, dkb, 1, 512), 175);
  EXPECT_EQ(FormatVolume(path.c_str(), off, 0, len, 0, nullptr, 1, 512), 175);
  uint8_t bad[128];
  memcpy(bad, dkb, 128);
  bad[0] ^= 1;
  EXPECT_EQ(FormatVolume(path.c_str(), off, 0, len, 0, bad, 1, 512), 44);
  EXPECT_EQ(FormatVolume("\\\\.\\PHYSICALDRIVE99", off, 0, len, 0, dkb, 1, 512), 250);
  EXPECT_EQ(LastFormatError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FormatVolume(path.c_str(), off, 0, len, 0, dkb, 1, 520), 175);
  // The key check sector fits, the file system runs past the end of the disk.
  uint32_t nearEnd = static_cast<uint32_t>(64 * kMiB - 2 * 512);
  EXPECT_EQ(FormatVolume(path.c_str(), nearEnd, 0, len, 0, dkb, 1, 512), 151);
  EXPECT_NE(LastFormatError(), ERROR_SUCCESS);
  EXPECT_EQ(FormatVolume(path.c_str(), 0, 1, len, 0, dkb, 1, 512), 250) << "key check sector beyond the disk";

  VirtualDisks disks(Machine());
  VirtualDiskSpec spec;
  ASSERT_EQ(disks.Load(v.disk, &spec), ERROR_SUCCESS);
  spec.readOnly = true;
  ASSERT_EQ(disks.Save(v.disk, spec), ERROR_SUCCESS);
  EXPECT_EQ(FormatVolume(path.c_str(), off, 0, len, 0, dkb, 1, 512), 250);
  EXPECT_EQ(LastFormatError(), ERROR_WRITE_PROTECT);
}

TEST_F(VolumeFormatterTest, AreaOfTwoToThe32SectorsGetsOnlyItsKeyCheckSector) {
  const uint64_t data = (1ull << 32) * 512;
  TestVolume v = NewDisk(data + 2 * kMiB, 512, kMiB, data + kMiB);
  ASSERT_EQ(Create(v, "", "pw"), 1);
  EXPECT_NE(RawBytes(v, 2 * kMiB - 512, 512), std::vector<uint8_t>(512, 0)) << "key check sector";
  EXPECT_EQ(RawBytes(v, 2 * kMiB, 64 * 1024), std::vector<uint8_t>(64 * 1024, 0)) << "no boot sector";
}

}  // namespace
}  // namespace kelvara
