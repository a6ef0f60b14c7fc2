// The FUSE block file: a window onto a region of a virtual disk reads and writes exactly that
// region (checked on the image file itself), at any byte offset; a transforming backend (as the
// driver's decrypting one will be) sees only whole sectors; a busy file keeps its mount.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "mount_test_support.h"
#include "platform/fuse_block_file.h"
#include "platform/process.h"

namespace kelvara::testing {
namespace {

class FuseBlockFileTest : public MountingTest {
 protected:
  void SetUp() override {
    MountingTest::SetUp();
    std::string why;
    if (!FuseAvailable(&why)) GTEST_SKIP() << why;
    if (geteuid() != 0) GTEST_SKIP() << "FUSE mounts here need root";
  }
};

std::string Pattern(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST_F(FuseBlockFileTest, WindowReadsAndWritesExactlyItsRegion) {
  uint32_t disk = AddVirtualDisk(8 * kMiB);
  auto image = VirtualDisks(Machine()).ImagePath(disk);
  const uint64_t start = 1 * kMiB, length = 3 * kMiB;
  // Known bytes all over the disk, so that a write outside the window would show.
  std::string before = Pattern(8 * kMiB, 1);
  ASSERT_TRUE(WriteWholeFile(image, before));

  std::unique_ptr<SectorBackend> backend;
  ASSERT_EQ(DriveWindowBackend::Open(disk, start, length, false, &backend), ERROR_SUCCESS);
  std::unique_ptr<FuseBlockFile> file;
  ASSERT_EQ(FuseBlockFile::Mount(RootPath() / "win", std::move(backend), &file), ERROR_SUCCESS);
  file->ServeInBackground();

  EXPECT_EQ(std::filesystem::file_size(file->FilePath()), length);
  int fd = ::open(file->FilePath().c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Reads at odd offsets give the image's bytes of the region.
  char got[3000];
  ASSERT_EQ(::pread(fd, got, sizeof got, 777), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(std::memcmp(got, before.data() + start + 777, sizeof got), 0);
  // Writes that start and end inside sectors, one inside a single sector, one aligned.
  struct Piece { uint64_t offset; size_t size; } pieces[] = {{1000, 3000}, {5000, 12}, {8192, 4096}, {length - 700, 700}};
  std::string expected = before;
  uint32_t seed = 10;
  for (const auto& p : pieces) {
    std::string data = Pattern(p.size, seed++);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(p.offset)), static_cast<ssize_t>(data.size()));
    expected.replace(start + p.offset, p.size, data);
  }
  // The file cannot grow: a write at the end finds no space, a read there gives nothing.
  EXPECT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(length)), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(::pread(fd, got, 10, static_cast<off_t>(length)), 0);
  EXPECT_NE(::ftruncate(fd, static_cast<off_t>(length / 2)), 0);
  EXPECT_EQ(::fsync(fd), 0);

  // Busy: the mount stays while the file is open.
  EXPECT_EQ(file->Unmount(), ERROR_BUSY);
  EXPECT_TRUE(IsMountPoint(RootPath() / "win"));
  ::close(fd);
  ASSERT_EQ(file->Unmount(), ERROR_SUCCESS);
  EXPECT_FALSE(IsMountPoint(RootPath() / "win"));

  EXPECT_TRUE(ReadWholeFile(image) == expected) << "the image differs from the writes made through the window";
}

TEST_F(FuseBlockFileTest, ReadOnlyWindowRefusesWriters) {
  uint32_t disk = AddVirtualDisk(2 * kMiB);
  std::unique_ptr<SectorBackend> backend;
  ASSERT_EQ(DriveWindowBackend::Open(disk, 0, 2 * kMiB, true, &backend), ERROR_SUCCESS);
  std::unique_ptr<FuseBlockFile> file;
  ASSERT_EQ(FuseBlockFile::Mount(RootPath() / "ro", std::move(backend), &file), ERROR_SUCCESS);
  file->ServeInBackground();
  EXPECT_LT(::open(file->FilePath().c_str(), O_RDWR), 0);
  EXPECT_EQ(errno, EROFS);
  int fd = ::open(file->FilePath().c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  // A window must lie on whole sectors inside the disk.
  std::unique_ptr<SectorBackend> bad;
  EXPECT_EQ(DriveWindowBackend::Open(disk, 100, 4096, false, &bad), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DriveWindowBackend::Open(disk, 1 * kMiB, 2 * kMiB, false, &bad), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DriveWindowBackend::Open(99, 0, 4096, false, &bad), ERROR_FILE_NOT_FOUND);
}

// A backend that stores every sector transformed, as the driver's cipher backend does, and
// checks that it is only ever asked for whole sectors.
class XorBackend final : public SectorBackend {
 public:
  explicit XorBackend(size_t sectors) : store_(sectors * 512, 0) {}
  uint64_t SizeBytes() const override { return store_.size(); }
  uint32_t SectorSize() const override { return 512; }
  bool ReadOnly() const override { return false; }
  WinError ReadSectors(uint64_t off, void* buf, uint32_t len) override {
    if (off % 512 || len % 512 || off + len > store_.size()) return misaligned_ = true, ERROR_INVALID_PARAMETER;
    for (uint32_t i = 0; i < len; ++i) static_cast<uint8_t*>(buf)[i] = store_[off + i] ^ Key(off + i);
    return ERROR_SUCCESS;
  }
  WinError WriteSectors(uint64_t off, const void* buf, uint32_t len) override {
    if (off % 512 || len % 512 || off + len > store_.size()) return misaligned_ = true, ERROR_INVALID_PARAMETER;
    for (uint32_t i = 0; i < len; ++i) store_[off + i] = static_cast<const uint8_t*>(buf)[i] ^ Key(off + i);
    return ERROR_SUCCESS;
  }
  WinError Flush() override { return ERROR_SUCCESS; }
  static uint8_t Key(uint64_t pos) { return static_cast<uint8_t>(0xA5 ^ (pos / 512)); }
  std::vector<uint8_t> store_;
  bool misaligned_ = false;
};

TEST_F(FuseBlockFileTest, PluggableBackendSeesWholeSectorsOnly) {
  auto owned = std::make_unique<XorBackend>(64);
  XorBackend* backend = owned.get();
  std::unique_ptr<FuseBlockFile> file;
  ASSERT_EQ(FuseBlockFile::Mount(RootPath() / "xor", std::move(owned), &file), ERROR_SUCCESS);
  file->ServeInBackground();
  std::string text = "a volume file over a transforming backend";
  int fd = ::open(file->FilePath().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 510), static_cast<ssize_t>(text.size()));
  std::string back(text.size(), '\0');
  ASSERT_EQ(::pread(fd, back.data(), back.size(), 510), static_cast<ssize_t>(back.size()));
  ::close(fd);
  EXPECT_EQ(back, text);
  EXPECT_FALSE(backend->misaligned_);
  // Stored transformed: the plain text is not in the store, its transform is.
  for (size_t i = 0; i < text.size(); ++i)
    EXPECT_EQ(backend->store_[510 + i], static_cast<uint8_t>(text[i]) ^ XorBackend::Key(510 + i));
  EXPECT_EQ(file->Unmount(), ERROR_SUCCESS);
}

TEST_F(FuseBlockFileTest, HelperProcessServesAWindowUntilUnmounted) {
  uint32_t disk = AddVirtualDisk(4 * kMiB);
  auto image = VirtualDisks(Machine()).ImagePath(disk);
  std::filesystem::path folder = RootPath() / "run/blk/T";
  pid_t pid = 0;
  ASSERT_EQ(StartBlockWindow(disk, 2 * kMiB, 1 * kMiB, false, folder, &pid), ERROR_SUCCESS)
      << "kelvara-blockfile must be built (it is found in the build tree)";
  std::string data = Pattern(4096, 7);
  if (HaveTool("setpriv")) {
    // The raw volume is the mounting user's alone.
    ProcessResult other = RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "head", "-c", "1",
                                      (folder / kBlockFileName).string()});
    EXPECT_NE(other.exitCode, 0) << "another user could read the raw volume";
  }
  int fd = ::open((folder / kBlockFileName).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 4096), 4096);
  EXPECT_EQ(StopBlockWindow(folder, pid), ERROR_BUSY);
  ::close(fd);
  ASSERT_EQ(StopBlockWindow(folder, pid), ERROR_SUCCESS);
  EXPECT_FALSE(IsMountPoint(folder));
  EXPECT_EQ(::kill(pid, 0), -1) << "the helper must have ended";
  EXPECT_EQ(ReadWholeFile(image).substr(2 * kMiB + 4096, 4096), data);
}

TEST_F(FuseBlockFileTest, HelperTerminatedBySignalTakesItsMountAlong) {
  uint32_t disk = AddVirtualDisk(2 * kMiB);
  std::filesystem::path folder = RootPath() / "run/blk/S";
  pid_t pid = 0;
  ASSERT_EQ(StartBlockWindow(disk, 0, 2 * kMiB, false, folder, &pid), ERROR_SUCCESS);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  uint32_t code = 0;
  ASSERT_EQ(WaitForProcess(pid, 10000, &code), ERROR_SUCCESS) << "the helper must end on SIGTERM";
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(IsMountPoint(folder)) << "no dead mount may stay behind";
}

}  // namespace
}  // namespace kelvara::testing
