// The decrypting backend on its own: the key check, reads of the formatted volume, writes
// refused on a read-only mount, and many threads at once. No FUSE or root needed.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "driver/secure_sector_backend.h"
#include "driverctl/driver_control.h"
#include "driverctl/volume_formatter.h"
#include "driverctl/sector_cipher.h"
#include "machine_root_fixture.h"
#include "platform/installation_settings.h"
#include "securevol/secure_header.h"

namespace kelvara {
namespace {

using namespace driver;

// Tests the layer that turns plain sector offsets into enciphered sectors on a disk, with a
// PhysicalDrive beneath it and no driver running. SetUp makes a fresh volume for each test and
// unwraps its key; Open then builds a backend from the key a test passes, right or wrong. Written
// data is checked both through the backend and by reading the disk directly with a second
// PhysicalDrive.
class SecureSectorBackendTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    disk_ = AddVirtualDisk(8ull << 20);
    std::unique_ptr<PhysicalDrive> drive;
    ASSERT_EQ(PhysicalDrive::Open(disk_, kDriveReadWrite, &drive), ERROR_SUCCESS);
    char password[] = "pw";
    WinError error = 0;
    // The volume fills 1 MiB to 7 MiB of the 8 MiB disk. block_ receives the wrapped key, which
    // the next step opens.
    ASSERT_EQ(CreateSecureHeader(disk_, drive.get(), 8ull << 20, 1 << 20, 6ull << 20, "", password, 1, 0, 512, &error,
                                 block_, nullptr, FormatVolume),
              1);
    ASSERT_EQ(UnwrapDriverKey(block_, key_), kResultOk);
  }
  // Opens the drive with the access that matches the mount and hands its ownership to the backend.
  // The backend's status is returned, not asserted, so that a test can expect a refusal.
  uint32_t Open(bool readOnly, const uint8_t* key, std::unique_ptr<SecureSectorBackend>* out) {
    std::unique_ptr<PhysicalDrive> drive;
    EXPECT_EQ(PhysicalDrive::Open(disk_, readOnly ? kDriveRead : kDriveReadWrite, &drive), ERROR_SUCCESS);
    MountParameters p;
    p.diskNumber = disk_;
    // The region begins with the key check sector at 2096640, 512 bytes before the data. Backend
    // offset 0 is thus disk offset 2097152, and the 5 MiB of data end where the volume does.
    p.regionStart = (2 << 20) - 512;
    p.dataLength = 5ull << 20;
    p.cipherId = 1;
    p.readOnly = readOnly;
    p.key = key;
    return SecureSectorBackend::Open(std::move(drive), p, out);
  }
  uint32_t disk_ = 0;
  uint8_t block_[128] = {};
  uint8_t key_[32] = {};
};

TEST_F(SecureSectorBackendTest, TheRightKeyReadsTheFormattedVolumeAndReadOnlyRefusesWrites) {
  std::unique_ptr<SecureSectorBackend> backend;
  ASSERT_EQ(Open(true, key_, &backend), 0u);
  uint8_t sector[1024];
  ASSERT_EQ(backend->ReadSectors(0, sector, sizeof sector), ERROR_SUCCESS);
  // A FAT boot sector has its OEM name after the 3-byte jump and its signature at bytes 510 and
  // 511, so a wrong decryption would show here.
  EXPECT_EQ(std::memcmp(sector + 3, "MSDOS5.0", 8), 0);
  EXPECT_EQ(sector[510], 0x55);
  EXPECT_EQ(sector[511], 0xAA);
  EXPECT_EQ(backend->WriteSectors(0, sector, 512), ERROR_WRITE_PROTECT);
  EXPECT_EQ(backend->ReadSectors(5ull << 20, sector, 512), ERROR_INVALID_PARAMETER);  // past the end
  EXPECT_EQ(backend->ReadSectors(100, sector, 512), ERROR_INVALID_PARAMETER);         // not on a sector
  EXPECT_LE(backend->IdleSeconds(), 1u);

  // Written sectors read back as written, and lie on disk enciphered.
  ASSERT_EQ(Open(false, key_, &backend), 0u);
  uint8_t data[512];
  std::memset(data, 'Z', sizeof data);
  ASSERT_EQ(backend->WriteSectors(4096, data, 512), ERROR_SUCCESS);
  ASSERT_EQ(backend->ReadSectors(4096, sector, 512), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(sector, data, 512), 0);
  std::unique_ptr<PhysicalDrive> raw;
  ASSERT_EQ(PhysicalDrive::Open(disk_, kDriveRead, &raw), ERROR_SUCCESS);
  ASSERT_EQ(raw->ReadExact((2 << 20) + 4096, sector, 512), ERROR_SUCCESS);
  EXPECT_NE(std::memcmp(sector, data, 512), 0);
}

TEST_F(SecureSectorBackendTest, AWrongKeyIsRefusedAtTheKeyCheckSector) {
  uint8_t wrong[32];
  std::memcpy(wrong, key_, 32);
  wrong[0] ^= 1;
  std::unique_ptr<SecureSectorBackend> backend;
  EXPECT_EQ(Open(false, wrong, &backend), SecureSectorBackend::kKeyMismatch);
  EXPECT_FALSE(backend);
}

TEST_F(SecureSectorBackendTest, ConcurrentCallsEachUseTheirOwnCipherState) {
  std::unique_ptr<SecureSectorBackend> backend;
  ASSERT_EQ(Open(false, key_, &backend), 0u);
  // Every thread writes and reads back its own sectors, over and over, in transfers of several
  // sizes: with one shared cipher state the chains of two calls would mix.
  constexpr int kThreads = 6;
  constexpr uint32_t kSpan = 64 * 1024;
  std::vector<std::vector<uint8_t>> model(kThreads, std::vector<uint8_t>(kSpan));
  // Threads record their failures here and the main thread reports them after the joins. Each
  // thread touches just its own element, so no lock is needed.
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 gen(t);
      std::vector<uint8_t> back(kSpan);
      const uint64_t base = static_cast<uint64_t>(t) * kSpan;
      for (auto& b : model[t]) b = static_cast<uint8_t>(gen());
      if (backend->WriteSectors(base, model[t].data(), kSpan) != ERROR_SUCCESS) problems[t] = "first write";
      for (int round = 0; round < 20 && problems[t].empty(); ++round) {
        // Sizes run from 512 to 32768 and start again at round 7. The position is a multiple of
        // the size: for 32768 it is 0 or 32768, so a transfer stays inside the span.
        uint32_t size = 512u << (round % 7);
        uint32_t at = (gen() % (kSpan / size)) * size;
        for (uint32_t i = 0; i < size; ++i) model[t][at + i] = static_cast<uint8_t>(gen());
        // The whole span is read back, not just the part written, so damage to neighbouring
        // sectors shows too.
        if (backend->WriteSectors(base + at, model[t].data() + at, size) != ERROR_SUCCESS) problems[t] = "write";
        else if (backend->ReadSectors(base, back.data(), kSpan) != ERROR_SUCCESS) problems[t] = "read";
        else if (back != model[t]) problems[t] = "read back differs in round " + std::to_string(round);
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& p : problems) EXPECT_TRUE(p.empty()) << p;

  // On the disk: exactly the model enciphered by a cipher of its own, sector numbers counted
  // from the physical disk's start.
  std::vector<uint8_t> expected;
  for (const auto& m : model) expected.insert(expected.end(), m.begin(), m.end());
  auto cipher = SectorCipher::Create(1, key_, 1, 0, installation::SectorIvBase());
  ASSERT_TRUE(cipher);
  // The first data sector is number 2097152 / 512 = 4096. One call over 393216 bytes must match
  // what many smaller transfers wrote, so the result must not depend on how a transfer was cut.
  ASSERT_TRUE(cipher->Encrypt(expected.data(), expected.size(), 512, (2 << 20) / 512));
  std::vector<uint8_t> onDisk(expected.size());
  std::unique_ptr<PhysicalDrive> raw;
  ASSERT_EQ(PhysicalDrive::Open(disk_, kDriveRead, &raw), ERROR_SUCCESS);
  ASSERT_EQ(raw->ReadExact(2 << 20, onDisk.data(), static_cast<uint32_t>(onDisk.size())), ERROR_SUCCESS);
  EXPECT_TRUE(onDisk == expected) << "the sectors on the disk are not the model under the volume's cipher";
}

}  // namespace
}  // namespace kelvara
