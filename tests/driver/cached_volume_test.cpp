// An NTFS secure volume on a letter, as root, through the driver daemon and ntfs-3g. A read-write
// login keeps the volume in the kernel's page cache, so what fsync acknowledged on the letter must
// be on the disk when fsync returns: the driver is killed with SIGKILL right after, and the bytes
// are looked for in the image, deciphered with the volume's key. A read-only login keeps nothing:
// the PC the volume is lent to may change its sectors (here the test writes them itself, enciphered
// as that PC's driver would), and the next read of the letter's block file gives the new bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "../driverctl/driver_test_support.h"
#include "driver/secure_sector_backend.h"
#include "driverctl/sector_cipher.h"
#include "platform/format_tool.h"
#include "platform/mount_backends.h"
#include "platform/installation_settings.h"
#include "platform/physical_drive.h"
#include "platform/service_manager.h"
#include "securevol/secure_header.h"

namespace kelvara {
namespace {

using namespace driver;
using namespace std::chrono_literals;

constexpr uint64_t kStart = 1 << 20;
constexpr uint64_t kLength = 40ull << 20;
constexpr uint64_t kRegionStart = kStart + 0x100000 - 512;  // the key check sector
constexpr uint64_t kDataStart = kRegionStart + 512;
constexpr uint64_t kDataLength = kLength - 0x100000;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class CachedVolumeTest : public testing::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    if (auto why = testing::DriverMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"ntfs-3g", "mkfs.ntfs"})
      if (!testing::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    disk_ = AddVirtualDisk(kStart + kLength + (1 << 20));
    std::unique_ptr<PhysicalDrive> drive;
    ASSERT_EQ(PhysicalDrive::Open(disk_, kDriveReadWrite, &drive), ERROR_SUCCESS);
    char password[] = "cached pw";
    WinError error = 0;
    auto format = [this](const char* path, uint32_t ol, uint32_t oh, uint32_t ll, uint32_t lh, const uint8_t* block,
                         uint32_t c, uint32_t s) {
      return binding_.FormatVolume(path, uint64_t(oh) << 32 | ol, uint64_t(lh) << 32 | ll, block, c, s);
    };
    ASSERT_EQ(CreateSecureHeader(disk_, drive.get(), kStart + kLength + (1 << 20), kStart, kLength, "", password, 4, 0,
                                 512, &error, block_.data(), nullptr, format),
              1)
        << "error " << error;
    ASSERT_EQ(UnwrapDriverKey(block_.data(), key_), 0);
    binding_.StartServices();
    // Formatted NTFS in a login of its own, which then ends.
    ASSERT_EQ(Login(false), 0);
    ASSERT_EQ(RunFormatTool({"N:", "/FS:NTFS", "/Q", "/X", "/Y"}), kFormatExitOk);
    ASSERT_EQ(binding_.DismountDrive('N'), 0);
  }
  int32_t Login(bool readOnly) {
    auto block = block_;
    block[124] = readOnly ? 1 : 0;
    return binding_.MountVolume(disk_, 'N', block.data(), kRegionStart, kDataLength, 0, 512);
  }
  std::filesystem::path OnLetter(const char* name) { return Machine().DriveMountPoint('N') / name; }
  // The volume's data area as it is on the disk, deciphered.
  std::string DecipheredDataArea() {
    std::unique_ptr<PhysicalDrive> drive;
    EXPECT_EQ(PhysicalDrive::Open(disk_, kDriveRead, &drive), ERROR_SUCCESS);
    if (!drive) return {};
    std::string data(kDataLength, '\0');
    EXPECT_EQ(drive->ReadExact(kDataStart, data.data(), static_cast<uint32_t>(data.size())), ERROR_SUCCESS);
    auto cipher = SectorCipher::Create(4, key_, 1, 0, installation::SectorIvBase());
    EXPECT_TRUE(cipher && cipher->Decrypt(reinterpret_cast<uint8_t*>(data.data()), data.size(), 512,
                                          static_cast<uint32_t>(kDataStart / 512)));
    return data;
  }

  DriverBinding binding_;
  std::array<uint8_t, 128> block_{};
  uint8_t key_[32] = {};
  uint32_t disk_ = 0;
};

TEST_F(CachedVolumeTest, WhatFsyncAcknowledgedIsOnTheDiskWhenTheDriverIsKilledRightAfter) {
  ASSERT_EQ(Login(false), 0);
  // Written as a copy does, in pieces of odd sizes, so that sectors and pages are shared between
  // writes; then fsync, and at once the driver dies.
  const std::string content = RandomBytes(200 * 1024 + 777, 7);
  int fd = ::open(OnLetter("DURABLE.BIN").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (size_t at = 0, piece = 1000; at < content.size(); at += piece, piece = piece * 3 % 7919 + 100) {
    size_t n = std::min(piece, content.size() - at);
    ASSERT_EQ(::write(fd, content.data() + at, n), static_cast<ssize_t>(n));
  }
  ASSERT_EQ(::fsync(fd), 0);
  ServiceStatus status;
  ASSERT_EQ(ServiceManager(Machine()).QueryStatus("NorvaultNI", &status), ERROR_SUCCESS);
  ASSERT_GT(status.pid, 0);
  ASSERT_EQ(::kill(status.pid, SIGKILL), 0);
  ::close(fd);
  for (int i = 0; i < 300 && ::kill(status.pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);

  // A fresh volume puts the file in one run of clusters: its bytes, whole, somewhere on a
  // cluster boundary of the data area.
  std::string data = DecipheredDataArea();
  size_t found = std::string::npos;
  for (size_t at = 0; at + content.size() <= data.size() && found == std::string::npos; at += 4096)
    if (data.compare(at, 4096, content, 0, 4096) == 0) found = at;
  ASSERT_NE(found, std::string::npos) << "the start of the fsynced file is not on the disk";
  EXPECT_TRUE(data.compare(found, content.size(), content) == 0) << "only part of the fsynced file is on the disk";

  // The next request cleans up after the dead driver, and it serves the volume again.
  ASSERT_EQ(binding_.StartServices(), 0);
  binding_.DismountAll(0xFFFFFFFF);
}

TEST_F(CachedVolumeTest, AReadOnlyLoginSeesTheSectorsChangedBesideIt) {
  const std::string first = RandomBytes(64 * 1024, 11), second = RandomBytes(64 * 1024, 12);
  ASSERT_EQ(Login(false), 0);
  {
    int fd = ::open(OnLetter("LENT.BIN").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ::close(fd);
  }
  ASSERT_EQ(binding_.DismountDrive('N'), 0);
  std::string data = DecipheredDataArea();
  size_t at = data.find(first.substr(0, 4096));
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(data.compare(at, first.size(), first), 0);

  ASSERT_EQ(Login(true), 0);
  auto readBack = [&] {
    std::string got(first.size(), '\0');
    int fd = ::open(OnLetter("LENT.BIN").c_str(), O_RDONLY);
    if (fd < 0) return std::string("cannot open");
    ssize_t n = ::pread(fd, got.data(), got.size(), 0);
    ::close(fd);
    return n == static_cast<ssize_t>(got.size()) ? got : std::string("short read");
  };
  ASSERT_TRUE(readBack() == first);
  ASSERT_TRUE(readBack() == first);
  // The other PC's write: the same clusters, enciphered under the volume's key, on the disk.
  {
    std::unique_ptr<PhysicalDrive> drive;
    ASSERT_EQ(PhysicalDrive::Open(disk_, kDriveReadWrite, &drive), ERROR_SUCCESS);
    MountParameters p;
    p.diskNumber = disk_;
    p.regionStart = kRegionStart;
    p.dataLength = kDataLength;
    p.cipherId = 4;
    p.key = key_;
    std::unique_ptr<SecureSectorBackend> writer;
    ASSERT_EQ(SecureSectorBackend::Open(std::move(drive), p, &writer), 0u);
    ASSERT_EQ(writer->WriteSectors(at, second.data(), static_cast<uint32_t>(second.size())), ERROR_SUCCESS);
    ASSERT_EQ(writer->Flush(), ERROR_SUCCESS);
  }
  // The letter's block file, which ntfs-3g reads the volume through, gives the new sectors at
  // once. (ntfs-3g itself keeps the pages of a file it has served in the kernel's cache of its
  // own mount, whatever its options: a file read before the change needs a fresh login to show it.)
  std::string got(second.size(), '\0');
  int fd = ::open((BlockFileFolder(Machine(), 'N') / kBlockFileName).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, got.data(), got.size(), static_cast<off_t>(at)), static_cast<ssize_t>(got.size()));
  ::close(fd);
  EXPECT_TRUE(got == second) << "the read-only login's block file gave the bytes from before the change";
  ASSERT_EQ(binding_.DismountDrive('N'), 0);
  ASSERT_EQ(Login(true), 0);
  EXPECT_TRUE(readBack() == second) << "a fresh read-only login gave the bytes from before the change";
  ASSERT_EQ(binding_.DismountDrive('N'), 0);
}

}  // namespace
}  // namespace kelvara
