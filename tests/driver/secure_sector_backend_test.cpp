// The decrypting backend on its own: the key check, reads of the formatted volume, and writes
// refused on a read-only mount. No FUSE or root needed.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/secure_sector_backend.h"
#include "driverctl/driver_control.h"
#include "driverctl/volume_formatter.h"
#include "machine_root_fixture.h"
#include "securevol/secure_header.h"

namespace kelvara {
namespace {

using namespace driver;

class SecureSectorBackendTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    disk_ = AddVirtualDisk(8ull << 20);
    std::unique_ptr<PhysicalDrive> drive;
    ASSERT_EQ(PhysicalDrive::Open(disk_, kDriveReadWrite, &drive), ERROR_SUCCESS);
    char password[] = "pw";
    WinError error = 0;
    ASSERT_EQ(CreateSecureHeader(disk_, drive.get(), 8ull << 20, 1 << 20, 6ull << 20, "", password, 1, 0, 512, &error,
                                 block_, nullptr, FormatVolume),
              1);
    ASSERT_EQ(UnwrapDriverKey(block_, key_), kResultOk);
  }
  uint32_t Open(bool readOnly, const uint8_t* key, std::unique_ptr<SecureSectorBackend>* out) {
    std::unique_ptr<PhysicalDrive> drive;
    EXPECT_EQ(PhysicalDrive::Open(disk_, readOnly ? kDriveRead : kDriveReadWrite, &drive), ERROR_SUCCESS);
    MountParameters p;
    p.diskNumber = disk_;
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

}  // namespace
}  // namespace kelvara
