// A virtual disk with a secure volume on a bare region, and raw access to its image, shared by
// the header and formatter tests.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driverctl/volume_formatter.h"
#include "machine_root_fixture.h"
#include "platform/installation_settings.h"
#include "platform/physical_drive.h"
#include "platform/virtual_disk.h"
#include "securevol/secure_header.h"

namespace kelvara::testing {

// Puts secure volumes on virtual disks and lets a test see them both through the drive layer and
// as plain bytes of the image file. NewDisk must come first, as it adds the disk and returns the
// record of number, sector size and range that the other helpers take. Copying that record and
// changing its start describes a second volume on the same disk. Create then writes the header,
// after which the raw helpers can inspect or damage it.
struct TestVolume {
  uint32_t disk = 0;
  uint32_t sectorSize = 512;
  uint64_t start = 1 << 20;
  uint64_t length = 0;
};

class SecureVolumeTest : public MachineRootTest {
 protected:
  TestVolume NewDisk(uint64_t diskSize, uint32_t sectorSize, uint64_t start, uint64_t length) {
    TestVolume v;
    v.disk = AddVirtualDisk(diskSize, sectorSize);
    v.sectorSize = sectorSize;
    v.start = start;
    v.length = length;
    return v;
  }

  static FormatVolumeFn RealFormatter() { return FormatVolume; }

  int Create(const TestVolume& v, const std::string& alias, const std::string& password, uint8_t cipher = 1,
             uint8_t ratio = 0, uint8_t* dkb = nullptr, char* id = nullptr, WinError* errorOut = nullptr,
             const FormatVolumeFn& format = FormatVolume) {
    // CreateWith overwrites the password it is given, so a copy is passed and the caller's string
    // can be used again for reading.
    std::string copy = password;
    return CreateWith(v, alias, copy.data(), cipher, ratio, dkb, id, errorOut, format);
  }
  // The same with the caller's password buffer (which is overwritten).
  int CreateWith(const TestVolume& v, const std::string& alias, char* password, uint8_t cipher = 1, uint8_t ratio = 0,
                 uint8_t* dkb = nullptr, char* id = nullptr, WinError* errorOut = nullptr,
                 const FormatVolumeFn& format = FormatVolume) {
    // The drive is held only for this call and closed on return, so a test can open the disk again
    // afterwards, even exclusively.
    std::unique_ptr<PhysicalDrive> drive;
    EXPECT_EQ(PhysicalDrive::Open(v.disk, kDriveReadWrite, &drive), ERROR_SUCCESS);
    if (!drive) return 0;
    WinError err = 0;
    int ok = CreateSecureHeader(v.disk, drive.get(), drive->Geometry().sizeBytes, v.start, v.length, alias,
                                password, cipher, ratio, v.sectorSize, &err, dkb, id, format);
    if (errorOut) *errorOut = err;
    return ok;
  }

  static SecureVolumeLocation Where(const TestVolume& v) {
    SecureVolumeLocation w;
    w.diskNumber = v.disk;
    w.partitionStyle = kStyleMbr;
    w.mbrType = 0x12;
    w.bytesPerSector = v.sectorSize;
    w.partitionStartByte = v.start;
    w.partitionLengthBytes = v.length;
    return w;
  }

  std::string ImagePath(const TestVolume& v) const { return VirtualDisks(Machine()).ImagePath(v.disk).string(); }

  std::vector<uint8_t> RawBytes(const TestVolume& v, uint64_t offset, size_t length) const {
    // The buffer starts as zeros, so a range beyond the end of the image reads as zeros and not as
    // a shorter result.
    std::vector<uint8_t> out(length);
    std::ifstream f(ImagePath(v), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    return out;
  }
  std::vector<uint8_t> RawSector(const TestVolume& v, uint32_t sector) const {
    // Sectors count from the start of the volume: sector 3 of 512 bytes at 1 MiB is byte 1048576 +
    // 1536 = 1050112 of the image.
    return RawBytes(v, v.start + uint64_t(sector) * v.sectorSize, v.sectorSize);
  }
  void WriteRaw(const TestVolume& v, uint64_t offset, const std::vector<uint8_t>& bytes) const {
    // Opening for both input and output keeps the existing content; output alone would empty the
    // image.
    std::fstream f(ImagePath(v), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // The header codec done independently: libcrypto's ARIA-256-ECB under the table's first 32 bytes.
  static std::vector<uint8_t> CodecWithLibcrypto(std::vector<uint8_t> data, bool encrypt) {
    auto table = installation::HeaderKeyTable();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aria_256_ecb(), nullptr, table.data(), nullptr, encrypt);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    // Works in place on the by-value copy, so the caller's bytes stay as they were. The length
    // must be a multiple of 16.
    EVP_CipherUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    return data;
  }
};

}  // namespace kelvara::testing
