// Health, repair and backup of the header area on virtual disks with the real formatter. Every
// damage is done to the image file directly; `cmp -l` of the image files is the judge of which
// bytes a repair changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "driverctl/key_check.h"
#include "header_fixture.h"
#include "securevol/header_backup.h"
#include "securevol/header_codec.h"
#include "securevol/header_recovery.h"
#include "test_drives.h"

namespace kelvara {
namespace {

using testing::MemoryDrive;
using testing::RunProcess;
using testing::TestVolume;

constexpr uint64_t kMiB = 1 << 20;
const std::string kPassword = "mirror-pw1";

class HeaderRecoveryTest : public testing::SecureVolumeTest {
 protected:
  // Volume A at 1 MiB (alias "photos") and volume B at 10 MiB (alias "other"), same password.
  void MakeTwoVolumes(TestVolume* a, TestVolume* b) {
    *a = NewDisk(24 * kMiB, 512, kMiB, 8 * kMiB);
    *b = *a;
    b->start = 10 * kMiB;
    ASSERT_EQ(Create(*a, "photos", kPassword), 1);
    ASSERT_EQ(Create(*b, "other", kPassword), 1);
  }

  HeaderHealth Check(const TestVolume& v, const char* password) {
    std::unique_ptr<PhysicalDrive> drive;
    EXPECT_EQ(PhysicalDrive::Open(v.disk, kDriveRead, &drive), ERROR_SUCCESS);
    HeaderHealth h;
    EXPECT_EQ(CheckHeaderArea(*drive, Where(v), password, KeyCheckSectorOpens, &h), ERROR_SUCCESS);
    return h;
  }

  // Check with the password, then repair what it found; the sectors written.
  uint32_t Repair(const TestVolume& v, const char* password) {
    std::unique_ptr<PhysicalDrive> drive;
    EXPECT_EQ(OpenDiskExclusively(v.disk, &drive), ERROR_SUCCESS);
    HeaderHealth h;
    EXPECT_EQ(CheckHeaderArea(*drive, Where(v), password, KeyCheckSectorOpens, &h), ERROR_SUCCESS);
    uint32_t written = 0;
    EXPECT_EQ(RepairHeaderArea(*drive, Where(v), password, KeyCheckSectorOpens, h, &written), ERROR_SUCCESS);
    return written;
  }

  // What the login checks: the header with the password, and the key check sector under its key.
  bool LoginWorks(const TestVolume& v) {
    std::string pw = kPassword;
    uint8_t dkb[128] = {};
    SecureHeaderInfo info;
    if (!ReadSecureHeader(Where(v), pw.data(), &info, dkb)) return false;
    auto* d = reinterpret_cast<DriverKeyBlock*>(dkb);
    d->iterations = kPbkdf2Iterations;
    d->cipherId = info.cipherId;
    d->encryptionRatio = info.encryptionRatio;
    auto sector = RawBytes(v, info.dataStartByte - v.sectorSize, v.sectorSize);
    return KeyCheckSectorOpens(dkb, sector.data(), v.sectorSize);
  }

  std::string Snapshot(const TestVolume& v, const std::string& name) {
    auto path = (RootPath() / name).string();
    std::filesystem::copy_file(ImagePath(v), path, std::filesystem::copy_options::overwrite_existing);
    return path;
  }

  // The sectors (numbered from the start of the disk) in which two image files differ, by cmp -l.
  static std::set<uint64_t> DifferingSectors(const std::string& a, const std::string& b, uint32_t sectorSize) {
    auto r = RunProcess({"cmp", "-l", a, b});
    EXPECT_NE(r.exitCode, 2) << r.err;
    std::set<uint64_t> sectors;
    std::istringstream lines(r.out);
    uint64_t byte;
    std::string rest;
    while (lines >> byte && std::getline(lines, rest)) sectors.insert((byte - 1) / sectorSize);
    return sectors;
  }
};

enum class Damage { kRandom, kZeros, kFlip, kOtherVolume };

// One damaged primary at a time: check names the sector, repair writes the mirror back, the
// login works, and the image differs from the undamaged one nowhere.
TEST_F(HeaderRecoveryTest, OneDamagedPrimaryIsNamedAndRepairedFromItsMirror) {
  if (!testing::HaveTool("cmp")) GTEST_SKIP() << "cmp (diffutils) is not installed";
  struct Case {
    const char* what;
    uint32_t sector;
    Damage damage;
    size_t flipByte;
    bool repairable;  // else: both copies pass every check and the repair must leave them
  };
  const Case kCases[] = {
      {"header, random", 1, Damage::kRandom, 0, true},
      {"header, zeros", 1, Damage::kZeros, 0, true},
      {"header, bit in the geometry", 1, Damage::kFlip, 100, true},
      {"header, bit in the volume id (reader takes it)", 1, Damage::kFlip, 120, true},
      {"header of the other volume", 1, Damage::kOtherVolume, 0, true},
      {"key block, random", 3, Damage::kRandom, 0, true},
      {"key block, zeros", 3, Damage::kZeros, 0, true},
      {"key block, bit in the wrapped key", 3, Damage::kFlip, 40, true},
      {"key block, bit in the cleared fields (login still works)", 3, Damage::kFlip, 100, true},
      {"key block of the other volume, same password", 3, Damage::kOtherVolume, 0, true},
      {"alias, random", 4, Damage::kRandom, 0, true},
      {"alias, zeros", 4, Damage::kZeros, 0, true},
      {"alias, bit behind the text", 4, Damage::kFlip, 100, true},
      {"alias of the other volume", 4, Damage::kOtherVolume, 0, false},
  };
  std::mt19937 random(24);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TestVolume a, b;
    MakeTwoVolumes(&a, &b);
    ASSERT_TRUE(LoginWorks(a));
    const std::string sound = Snapshot(a, "sound.img");
    std::vector<uint8_t> bytes = RawSector(a, c.sector);
    switch (c.damage) {
      case Damage::kRandom:
        for (auto& x : bytes) x = static_cast<uint8_t>(random());
        break;
      case Damage::kZeros: bytes.assign(bytes.size(), 0); break;
      case Damage::kFlip: bytes[c.flipByte] ^= 0x08; break;
      case Damage::kOtherVolume: bytes = RawSector(b, c.sector); break;
    }
    const uint64_t damagedAt = a.start + uint64_t(c.sector) * a.sectorSize;
    WriteRaw(a, damagedAt, bytes);
    const std::string damaged = Snapshot(a, "damaged.img");
    ASSERT_EQ(DifferingSectors(sound, damaged, a.sectorSize), std::set<uint64_t>{damagedAt / a.sectorSize});

    HeaderHealth h = Check(a, kPassword.c_str());
    EXPECT_FALSE(h.Sound());
    for (const auto& s : h.sectors) {
      SCOPED_TRACE(s.sector);
      SectorVerdict expected = s.sector != c.sector ? SectorVerdict::kSound
                               : c.repairable       ? SectorVerdict::kRepairPrimary
                                                    : SectorVerdict::kUncertain;
      EXPECT_EQ(s.verdict, expected) << SectorVerdictText(s.verdict);
      EXPECT_EQ(s.copiesAgree, s.sector != c.sector);
    }
    EXPECT_TRUE(h.opens);
    // Without the password nothing tells a key block from another: it is never written then.
    HeaderHealth blind = Check(a, nullptr);
    if (c.sector == 3) EXPECT_EQ(blind.Sector(3)->verdict, SectorVerdict::kNeedsPassword);
    else EXPECT_EQ(blind.Sector(c.sector)->verdict, h.Sector(c.sector)->verdict);

    EXPECT_EQ(Repair(a, kPassword.c_str()), c.repairable ? 1u : 0u);
    const std::string after = Snapshot(a, "after.img");
    if (c.repairable) {
      EXPECT_TRUE(DifferingSectors(sound, after, a.sectorSize).empty()) << "the repaired image is the sound one";
      EXPECT_TRUE(Check(a, kPassword.c_str()).Sound());
    } else {
      EXPECT_TRUE(DifferingSectors(damaged, after, a.sectorSize).empty()) << "an uncertain sector is left alone";
    }
    EXPECT_TRUE(LoginWorks(a));
  }
}

// Both copies damaged, or a sound primary beside a damaged mirror: the first is refused without a
// write, the second writes the primary over the mirror.
TEST_F(HeaderRecoveryTest, BothCopiesDamagedIsRefusedAndADamagedMirrorIsRewritten) {
  if (!testing::HaveTool("cmp")) GTEST_SKIP() << "cmp (diffutils) is not installed";
  for (uint32_t sector : {1u, 3u}) {
    SCOPED_TRACE(sector);
    TestVolume a, b;
    MakeTwoVolumes(&a, &b);
    const std::string sound = Snapshot(a, "sound.img");
    std::vector<uint8_t> noise(a.sectorSize);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37 + sector);
    WriteRaw(a, a.start + uint64_t(sector + kMirrorDistance) * a.sectorSize, noise);
    const std::string mirrorOnly = Snapshot(a, "mirror-only.img");
    EXPECT_EQ(Check(a, kPassword.c_str()).Sector(sector)->verdict, SectorVerdict::kRepairMirror);
    EXPECT_EQ(Repair(a, kPassword.c_str()), 1u);
    EXPECT_TRUE(DifferingSectors(sound, Snapshot(a, "after.img"), a.sectorSize).empty());

    WriteRaw(a, a.start + uint64_t(sector + kMirrorDistance) * a.sectorSize, noise);
    noise[0] ^= 0xFF;
    WriteRaw(a, a.start + uint64_t(sector) * a.sectorSize, noise);
    const std::string both = Snapshot(a, "both.img");
    HeaderHealth h = Check(a, kPassword.c_str());
    EXPECT_EQ(h.Sector(sector)->verdict, SectorVerdict::kBothDamaged);
    EXPECT_FALSE(h.HasRepairs());
    EXPECT_EQ(Repair(a, kPassword.c_str()), 0u);
    EXPECT_TRUE(DifferingSectors(both, Snapshot(a, "after.img"), a.sectorSize).empty()) << "nothing was written";
    EXPECT_FALSE(LoginWorks(a));
  }
}

// A wrong password is told apart from damage and never leads to a write.
TEST_F(HeaderRecoveryTest, WrongPasswordWritesNothing) {
  TestVolume a, b;
  MakeTwoVolumes(&a, &b);
  WriteRaw(a, a.start + 3 * a.sectorSize, std::vector<uint8_t>(a.sectorSize, 0));
  HeaderHealth h = Check(a, "not-the-pw");
  EXPECT_EQ(h.Sector(3)->verdict, SectorVerdict::kWrongPassword);
  EXPECT_FALSE(h.opens);
  EXPECT_EQ(Repair(a, "not-the-pw"), 0u);
  EXPECT_EQ(RawSector(a, 3), std::vector<uint8_t>(a.sectorSize, 0));
}

// The repair refuses findings that no longer match the disk, and a disk someone else holds.
TEST_F(HeaderRecoveryTest, RepairNeedsTheDiskToItselfAndTheFindingsItWasShown) {
  TestVolume a, b;
  MakeTwoVolumes(&a, &b);
  WriteRaw(a, a.start + a.sectorSize, std::vector<uint8_t>(a.sectorSize, 0));
  HeaderHealth shown = Check(a, nullptr);
  ASSERT_EQ(shown.Sector(1)->verdict, SectorVerdict::kRepairPrimary);
  {
    std::unique_ptr<PhysicalDrive> other, exclusive;
    ASSERT_EQ(PhysicalDrive::Open(a.disk, kDriveRead, &other), ERROR_SUCCESS);
    EXPECT_EQ(OpenDiskExclusively(a.disk, &exclusive), ERROR_SHARING_VIOLATION);
  }
  WriteRaw(a, a.start + 6 * a.sectorSize, std::vector<uint8_t>(a.sectorSize, 0x55));  // changed meanwhile
  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(OpenDiskExclusively(a.disk, &drive), ERROR_SUCCESS);
  uint32_t written = 9;
  EXPECT_EQ(RepairHeaderArea(*drive, Where(a), nullptr, KeyCheckSectorOpens, shown, &written), ERROR_INVALID_DATA);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(RawSector(a, 1), std::vector<uint8_t>(a.sectorSize, 0));
}

// With 65536-byte sectors there are no mirror copies to compare or repair from.
TEST_F(HeaderRecoveryTest, SectorsAbove32KiBHaveNoMirror) {
  const uint32_t s = 65536;
  MemoryDrive drive(8 * kMiB, s);
  auto codec = HeaderCodec::Create();
  ASSERT_TRUE(codec);
  std::vector<uint8_t> sector(s, 0);
  SecureHeaderDisk h{};
  memcpy(h.signature, kSignatureCurrent, kSignatureLength);
  h.magic = kHeaderMagic;
  h.diskSizeBytes = 8 * kMiB;
  h.bytesPerSector = s;
  h.partitionStartByte = kMiB;
  h.headerAreaBytes = kHeaderAreaSize;
  h.dataStartByte = 2 * kMiB;
  h.dataLengthBytes = 4 * kMiB;
  memcpy(h.volumeId, "2412190101017NoMirrorVolumeId012", 32);
  h.cipherId = kCipherAria;
  double created = 45000.5;
  memcpy(&h.creationTime, &created, sizeof created);
  memcpy(sector.data(), &h, sizeof h);
  WinError err = 0;
  ASSERT_EQ(WriteHeaderSector(drive, *codec, kMiB + s, s, sector.data(), s, &err, true), 1);
  ASSERT_EQ(drive.writeOffsets.size(), 1u);
  SecureVolumeLocation where;
  where.partitionStartByte = kMiB;
  where.partitionLengthBytes = 6 * kMiB;
  HeaderHealth health;
  ASSERT_EQ(CheckHeaderArea(drive, where, nullptr, KeyCheckSectorOpens, &health), ERROR_SUCCESS);
  EXPECT_FALSE(health.mirrored);
  EXPECT_EQ(health.Sector(1)->verdict, SectorVerdict::kNoMirror);
  EXPECT_EQ(health.Sector(1)->mirror, CopyState::kAbsent);
  EXPECT_EQ(health.Sector(3)->verdict, SectorVerdict::kBothDamaged) << "no key block was written";
  EXPECT_FALSE(health.HasRepairs());
  uint32_t written = 9;
  drive.writeOffsets.clear();
  EXPECT_EQ(RepairHeaderArea(drive, where, nullptr, KeyCheckSectorOpens, health, &written), ERROR_SUCCESS);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(drive.writeOffsets.empty());
}

// backup → password change → restore: the old password opens again, the new one does not.
TEST_F(HeaderRecoveryTest, RestoredBackupBringsBackTheOldPassword) {
  TestVolume a, b;
  MakeTwoVolumes(&a, &b);
  const std::string file = (RootPath() / "a.kvhdr").string();
  const std::vector<uint8_t> keyCopyOnDisk = RawSector(a, 2);
  {
    std::unique_ptr<PhysicalDrive> drive;
    ASSERT_EQ(PhysicalDrive::Open(a.disk, kDriveRead, &drive), ERROR_SUCCESS);
    HeaderBackup backup;
    ASSERT_EQ(MakeHeaderBackup(*drive, Where(a), &backup), ERROR_SUCCESS);
    EXPECT_EQ(backup.partitionLengthBytes, a.length);
    ASSERT_EQ(WriteHeaderBackupFile(file, backup), ERROR_SUCCESS);
    EXPECT_EQ(WriteHeaderBackupFile(file, backup), ERROR_ALREADY_EXISTS) << "a backup never replaces a file";
  }
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::file_size(file), kHeaderBackupFileBytes);

  std::string oldPw = kPassword, newPw = "changed-pw2";
  WinError err = 0;
  ASSERT_EQ(ChangeVolumePassword(Where(a), oldPw.data(), newPw.data(), &err), 1) << err;
  std::string probe = kPassword;
  EXPECT_EQ(ReadSecureHeader(Where(a), probe.data(), nullptr, nullptr), 0);

  HeaderBackup backup;
  ASSERT_EQ(ReadHeaderBackupFile(file, &backup), ERROR_SUCCESS);
  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(OpenDiskExclusively(a.disk, &drive), ERROR_SUCCESS);
  EXPECT_EQ(CheckBackupFits(*drive, Where(a), backup, nullptr), BackupFit::kFits);
  EXPECT_EQ(RestoreHeaderArea(*drive, Where(a), backup, false), ERROR_SUCCESS);
  drive.reset();
  EXPECT_TRUE(LoginWorks(a));
  probe = "changed-pw2";
  EXPECT_EQ(ReadSecureHeader(Where(a), probe.data(), nullptr, nullptr), 0);
  EXPECT_TRUE(Check(a, kPassword.c_str()).Sound());
  // The file carries filler in place of sector 2 (a master-key copy on volumes made elsewhere),
  // the same in both copies.
  EXPECT_NE(RawSector(a, 2), keyCopyOnDisk);
  EXPECT_EQ(RawSector(a, 2), RawSector(a, 2 + kMirrorDistance));
}

// A backup goes only onto its own partition and volume; a file that fails its checksum or is not
// a backup is refused before the disk is looked at.
TEST_F(HeaderRecoveryTest, RestoreRefusesOtherPartitionsOtherVolumesAndBadFiles) {
  TestVolume a, b;
  MakeTwoVolumes(&a, &b);
  std::unique_ptr<PhysicalDrive> drive;
  ASSERT_EQ(OpenDiskExclusively(a.disk, &drive), ERROR_SUCCESS);
  HeaderBackup backup;
  ASSERT_EQ(MakeHeaderBackup(*drive, Where(a), &backup), ERROR_SUCCESS);
  const std::vector<uint8_t> imageB = RawBytes(b, b.start, kHeaderAreaSize);

  EXPECT_EQ(CheckBackupFits(*drive, Where(b), backup, nullptr), BackupFit::kOtherPartition);
  EXPECT_EQ(RestoreHeaderArea(*drive, Where(b), backup, true), ERROR_INVALID_PARAMETER) << "--force does not move it";
  TestVolume shorter = a;
  shorter.length -= kMiB;
  EXPECT_EQ(CheckBackupFits(*drive, Where(shorter), backup, nullptr), BackupFit::kOtherPartition);

  // Another volume made in A's place: its id differs.
  drive.reset();
  ASSERT_EQ(Create(a, "replaced", "pw-other"), 1);
  ASSERT_EQ(OpenDiskExclusively(a.disk, &drive), ERROR_SUCCESS);
  char onDisk[33];
  EXPECT_EQ(CheckBackupFits(*drive, Where(a), backup, onDisk), BackupFit::kOtherVolume);
  EXPECT_STRNE(onDisk, backup.volumeId);
  EXPECT_EQ(RestoreHeaderArea(*drive, Where(a), backup, false), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RestoreHeaderArea(*drive, Where(a), backup, true), ERROR_SUCCESS);
  EXPECT_EQ(RawBytes(b, b.start, kHeaderAreaSize), imageB) << "the other volume was not touched";

  std::vector<uint8_t> file = EncodeHeaderBackup(backup);
  HeaderBackup decoded;
  ASSERT_EQ(DecodeHeaderBackup(file.data(), file.size(), &decoded), ERROR_SUCCESS);
  struct Bad {
    const char* what;
    size_t offset;
    WinError expected;
  };
  const Bad kBad[] = {
      {"area byte", sizeof(HeaderBackupPrefixDisk) + 700, ERROR_CRC},
      {"checksum", offsetof(HeaderBackupPrefixDisk, areaSha256), ERROR_CRC},
      {"magic", 0, ERROR_INVALID_DATA},
      {"version", offsetof(HeaderBackupPrefixDisk, formatVersion), ERROR_INVALID_DATA},
      {"sector size", offsetof(HeaderBackupPrefixDisk, bytesPerSector) + 1, ERROR_INVALID_DATA},
      {"reserved", offsetof(HeaderBackupPrefixDisk, reserved120), ERROR_INVALID_DATA},
  };
  for (const auto& bad : kBad) {
    SCOPED_TRACE(bad.what);
    std::vector<uint8_t> copy = file;
    copy[bad.offset] ^= 0x01;
    EXPECT_EQ(DecodeHeaderBackup(copy.data(), copy.size(), &decoded), bad.expected);
  }
  EXPECT_EQ(DecodeHeaderBackup(file.data(), file.size() - 1, &decoded), ERROR_INVALID_DATA);
  EXPECT_EQ(DecodeHeaderBackup(file.data(), 64, &decoded), ERROR_INVALID_DATA);
}

}  // namespace
}  // namespace kelvara
