// The FUSE block file: a window onto a region of a virtual disk reads and writes exactly that
// region (checked on the image file itself), at any byte offset; a transforming backend (as the
// driver's decrypting one will be) sees only whole sectors; a busy file keeps its mount. Many
// concurrent readers and writers, partial sectors shared between them included, end with exactly
// what a model of their writes says, both on the byte layer alone and through the mount, with
// and without the kernel's page cache. With the cache, an fsync puts the bytes on the disk before
// it returns, and a writer of the backend beside the file is seen once the cache is dropped (or
// at once while opens go uncached), and a sequential reader finds the file ahead of it filled; an
// uncached read-only file always shows the disk as it is.
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

#include "mount_test_support.h"
#include "platform/block_file_prefetch.h"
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
  uint64_t start = 0;
  ASSERT_EQ(StartBlockWindow(disk, 2 * kMiB, 1 * kMiB, false, folder, &pid, &start), ERROR_SUCCESS)
      << "kelvara-blockfile must be built (it is found in the build tree)";
  EXPECT_EQ(start, ProcessStartTime(pid));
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
  EXPECT_EQ(StopBlockWindow(folder, pid, start), ERROR_BUSY);
  ::close(fd);
  ASSERT_EQ(StopBlockWindow(folder, pid, start), ERROR_SUCCESS);
  EXPECT_FALSE(IsMountPoint(folder));
  EXPECT_EQ(::kill(pid, 0), -1) << "the helper must have ended";
  EXPECT_EQ(ReadWholeFile(image).substr(2 * kMiB + 4096, 4096), data);
}

TEST_F(FuseBlockFileTest, HelperTerminatedBySignalTakesItsMountAlong) {
  uint32_t disk = AddVirtualDisk(2 * kMiB);
  std::filesystem::path folder = RootPath() / "run/blk/S";
  pid_t pid = 0;
  uint64_t start = 0;
  ASSERT_EQ(StartBlockWindow(disk, 0, 2 * kMiB, false, folder, &pid, &start), ERROR_SUCCESS);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  uint32_t code = 0;
  ASSERT_EQ(WaitForProcess(pid, 10000, &code), ERROR_SUCCESS) << "the helper must end on SIGTERM";
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(IsMountPoint(folder)) << "no dead mount may stay behind";
}

// ---- concurrency --------------------------------------------------------------------------------

// Passes every call on to a window of a virtual disk, and watches the calls: it notes a write that
// overlaps a call still running (which the byte layer must never send), yields inside every call
// so that calls really do overlap in time, and asks for transfers to be cut into small pieces
// (served by one loop thread) or for none (served by several).
class WatchingBackend final : public SectorBackend {
 public:
  explicit WatchingBackend(std::unique_ptr<SectorBackend> inner, uint32_t pieceBytes = 4096)
      : inner_(std::move(inner)), pieceBytes_(pieceBytes) {}
  uint64_t SizeBytes() const override { return inner_->SizeBytes(); }
  uint32_t SectorSize() const override { return inner_->SectorSize(); }
  bool ReadOnly() const override { return false; }
  uint32_t ParallelPieceBytes() const override { return pieceBytes_; }
  WinError ReadSectors(uint64_t off, void* buf, uint32_t len) override {
    Enter(off, len, false);
    std::this_thread::yield();
    WinError err = inner_->ReadSectors(off, buf, len);
    Leave(off, len, false);
    return err;
  }
  WinError WriteSectors(uint64_t off, const void* buf, uint32_t len) override {
    Enter(off, len, true);
    std::this_thread::yield();
    WinError err = inner_->WriteSectors(off, buf, len);
    Leave(off, len, true);
    return err;
  }
  WinError Flush() override { return inner_->Flush(); }

  std::atomic<bool> overlappingWrite{false};
  std::atomic<int> mostAtOnce{0};

 private:
  void Enter(uint64_t off, uint32_t len, bool write) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [o, l, w] : running_)
      if (o < off + len && off < o + l && (w || write)) overlappingWrite = true;
    running_.emplace_back(off, len, write);
    mostAtOnce = std::max<int>(mostAtOnce, static_cast<int>(running_.size()));
  }
  void Leave(uint64_t off, uint32_t len, bool write) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.erase(std::find(running_.begin(), running_.end(), std::make_tuple(off, len, write)));
  }
  std::unique_ptr<SectorBackend> inner_;
  uint32_t pieceBytes_;
  std::mutex mutex_;
  std::vector<std::tuple<uint64_t, uint32_t, bool>> running_;
};

using WriteFn = std::function<ssize_t(uint64_t, const void*, size_t)>;
using ReadFn = std::function<ssize_t(uint64_t, void*, size_t)>;

struct Piece {
  uint64_t offset;
  size_t size;
};

// The region cut into consecutive pieces: first many 100-byte ones (five writers share every
// sector), then pieces of mixed sizes, some inside one sector, some longer than a bounce buffer
// and starting and ending inside sectors, some whole sectors.
std::vector<Piece> CutIntoPieces(uint64_t length) {
  std::vector<Piece> pieces;
  uint64_t at = 0;
  for (; at < 64 * 1024; at += 100) pieces.push_back({at, 100});
  const size_t mixed[] = {412, 3, 1021, 70001, 512, 8192, 29, 600, 4096 * 9};
  for (size_t i = 0; at < length; ++i) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(mixed[i % std::size(mixed)], length - at));
    pieces.push_back({at, n});
    at += n;
  }
  return pieces;
}

// Several writers put every piece of the region once (each writer its own pieces, in a random
// order) while readers read random spans; every byte a reader sees must be either the byte from
// before or the one written. Afterwards `after` must equal `before` with every piece laid over it.
void RunDisjointPieces(const std::string& before, const WriteFn& write, const ReadFn& read, std::string* after) {
  const uint64_t length = before.size();
  std::vector<Piece> pieces = CutIntoPieces(length);
  *after = Pattern(length, 99);
  constexpr int kWriters = 4, kReaders = 2;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::string> problems(kWriters + kReaders);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([&, t] {
      std::vector<Piece> mine;
      for (size_t i = t; i < pieces.size(); i += kWriters) mine.push_back(pieces[i]);
      std::shuffle(mine.begin(), mine.end(), std::mt19937(t));
      for (const auto& p : mine) {
        ssize_t n = write(p.offset, after->data() + p.offset, p.size);
        if (n != static_cast<ssize_t>(p.size)) {
          problems[t] = "write of " + std::to_string(p.size) + " at " + std::to_string(p.offset) + " gave " +
                        std::to_string(n);
          ++failures;
          break;
        }
      }
      --writersLeft;
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      std::mt19937_64 gen(1000 + r);
      std::string got;
      while (writersLeft > 0 && problems[kWriters + r].empty()) {
        uint64_t at = gen() % length;
        size_t n = static_cast<size_t>(std::min<uint64_t>(1 + gen() % 90000, length - at));
        got.assign(n, '\0');
        if (read(at, got.data(), n) != static_cast<ssize_t>(n)) {
          problems[kWriters + r] = "short read";
          ++failures;
          break;
        }
        for (size_t i = 0; i < n; ++i)
          if (got[i] != before[at + i] && got[i] != (*after)[at + i]) {
            problems[kWriters + r] = "byte " + std::to_string(at + i) + " read as neither its old nor its new value";
            ++failures;
            break;
          }
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& p : problems) EXPECT_TRUE(p.empty()) << p;
}

// Writers put overlapping spans of random place and size, each filled with a tag of its own.
// Every byte must then hold the tag of one of the writes that covered it, or its old value when
// none did: no byte lost, none put where no write meant it.
void RunOverlappingSpans(const std::string& before, const WriteFn& write, const ReadFn& read) {
  const uint64_t length = before.size();
  constexpr int kWriters = 4, kWrites = 30;
  std::vector<Piece> spans(kWriters * kWrites);
  std::mt19937_64 gen(5);
  for (auto& s : spans) {
    s.offset = gen() % length;
    s.size = static_cast<size_t>(std::min<uint64_t>(1 + gen() % 80000, length - s.offset));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failedWrites{0};
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        size_t k = static_cast<size_t>(t * kWrites + i);
        std::string fill(spans[k].size, static_cast<char>(k + 1));
        if (write(spans[k].offset, fill.data(), fill.size()) != static_cast<ssize_t>(fill.size())) ++failedWrites;
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(failedWrites, 0);
  std::string got(length, '\0');
  ASSERT_EQ(read(0, got.data(), length), static_cast<ssize_t>(length));
  size_t wrong = 0, firstWrong = 0;
  for (uint64_t b = 0; b < length; ++b) {
    auto v = static_cast<uint8_t>(got[b]);
    bool covered = false, fromCovering = false;
    for (size_t k = 0; k < spans.size(); ++k)
      if (spans[k].offset <= b && b < spans[k].offset + spans[k].size) {
        covered = true;
        if (v == k + 1) fromCovering = true;
      }
    if (covered ? !fromCovering : got[b] != before[b]) {
      if (wrong++ == 0) firstWrong = b;
    }
  }
  EXPECT_EQ(wrong, 0u) << "first wrong byte at " << firstWrong;
}

class BlockFileIoTest : public testing::MachineRootTest {
 protected:
  static constexpr uint64_t kStart = 1 * kMiB;
  // A 2 MiB virtual disk holding `contents`, and the byte layer over the window [kStart, kStart +
  // length) of it, watched.
  void OpenWindow(const std::string& contents, uint64_t length) {
    uint32_t disk = AddVirtualDisk(2 * kMiB);
    image = VirtualDisks(Machine()).ImagePath(disk);
    ASSERT_TRUE(WriteWholeFile(image, contents));
    std::unique_ptr<SectorBackend> window;
    ASSERT_EQ(DriveWindowBackend::Open(disk, kStart, length, false, &window), ERROR_SUCCESS);
    backend = std::make_unique<WatchingBackend>(std::move(window));
    io = std::make_unique<BlockFileIo>(backend.get());
  }
  std::filesystem::path image;
  std::unique_ptr<WatchingBackend> backend;
  std::unique_ptr<BlockFileIo> io;
};

TEST_F(BlockFileIoTest, ConcurrentRequestsMatchTheModelAndNeverOverlapAWrite) {
  const uint64_t start = kStart, length = 384 * 1024;
  std::string disk0 = Pattern(2 * kMiB, 3);
  ASSERT_NO_FATAL_FAILURE(OpenWindow(disk0, length));
  WriteFn write = [&](uint64_t at, const void* p, size_t n) { return io->Write(at, p, n); };
  ReadFn read = [&](uint64_t at, void* p, size_t n) { return io->Read(at, p, n); };

  std::string before = disk0.substr(start, length), after;
  RunDisjointPieces(before, write, read, &after);
  std::string expected = disk0;
  expected.replace(start, length, after);
  EXPECT_TRUE(ReadWholeFile(image) == expected) << "the image differs from the model of the writes";
  RunOverlappingSpans(after, write, read);
  std::string onDisk = ReadWholeFile(image);
  EXPECT_EQ(onDisk.substr(0, start), disk0.substr(0, start)) << "a write went before the window";
  EXPECT_EQ(onDisk.substr(start + length), disk0.substr(start + length)) << "a write went past the window";

  EXPECT_FALSE(backend->overlappingWrite) << "the backend got a write overlapping another running call";
  EXPECT_GE(backend->mostAtOnce, 2) << "the calls never overlapped in time, so nothing was tested";
  // The edges still hold with many callers: nothing past the end, nothing negative.
  char c = 0;
  EXPECT_EQ(io->Read(length, &c, 1), 0);
  EXPECT_EQ(io->Write(length, &c, 1), -ENOSPC);
  EXPECT_EQ(io->Write(length - 1, "ab", 2), 1);
}

// Reads into their own buffers, as the FUSE file serves them.
ssize_t ReadAllocatedInto(BlockFileIo& io, uint64_t at, void* p, size_t n) {
  uint8_t* data = nullptr;
  ssize_t got = io.ReadAllocated(at, n, &data);
  if (got > 0) std::memcpy(p, data, static_cast<size_t>(got));
  std::free(data);
  return got;
}

// A read that goes on where the last one ended has the next span read ahead; every way that span
// could go stale or not fit must still give what the backend holds.
TEST_F(BlockFileIoTest, ReadAheadGivesWhatTheBackendHoldsAfterEveryKindOfChange) {
  const uint64_t start = kStart, length = 200 * 1024;
  std::string disk0 = Pattern(2 * kMiB, 8);
  ASSERT_NO_FATAL_FAILURE(OpenWindow(disk0, length));
  std::string model = disk0.substr(start, length);
  auto readBack = [&](uint64_t at, size_t n, const char* when) {
    std::string got(n, '\0');
    ssize_t r = ReadAllocatedInto(*io, at, got.data(), n);
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, length - std::min(at, length)));
    ASSERT_EQ(r, static_cast<ssize_t>(want)) << when;
    EXPECT_TRUE(got.compare(0, want, model, at, want) == 0) << when << ": read at " << at << " differs";
  };
  auto write = [&](uint64_t at, size_t n, char fill) {
    std::string data(n, fill);
    ASSERT_EQ(io->Write(at, data.data(), n), static_cast<ssize_t>(n));
    model.replace(at, n, data);
  };
  const size_t span = 32 * 1024;
  readBack(0, span, "first");
  readBack(span, span, "sequential, nothing changed");
  write(2 * span + 100, 10, 'a');  // inside the span read ahead, not on a sector edge
  readBack(2 * span, span, "after a write inside the span read ahead");
  write(0, 4096, 'b');  // outside it: the span read ahead is void all the same, and must be
  readBack(3 * span, span, "after a write elsewhere");
  readBack(4 * span + 512, span, "not where the last read ended");
  readBack(5 * span + 512, span / 2, "where the last ended, a different size");
  readBack(5 * span + 512 + span / 2, span, "on to the end of the file (cut short)");
  readBack(length, span, "at the end");
  readBack(0, span, "from the start again");
  readBack(span, span, "sequential again");
  write(span, span, 'c');  // over the whole span just read, and the next one's start
  write(2 * span, 1, 'd');
  readBack(2 * span, span, "after writes over the span read ahead");
  EXPECT_TRUE(ReadWholeFile(image).substr(start, length) == model);
}

// A sequential reader beside a writer: a read must never give a byte older than the last write
// that had finished before the read began.
TEST_F(BlockFileIoTest, ReadAheadNeverGivesDataOlderThanAFinishedWrite) {
  const uint64_t length = 256 * 1024;
  ASSERT_NO_FATAL_FAILURE(OpenWindow(std::string(2 * kMiB, '\0'), length));

  constexpr int kWrites = 200;  // write k fills its span with the byte k
  std::vector<Piece> spans(kWrites + 1);
  std::mt19937_64 gen(11);
  for (int k = 1; k <= kWrites; ++k) {
    spans[k].offset = gen() % length;
    spans[k].size = static_cast<size_t>(std::min<uint64_t>(1 + gen() % 16384, length - spans[k].offset));
  }
  std::atomic<int> finished{0};
  std::thread writer([&] {
    for (int k = 1; k <= kWrites; ++k) {
      std::string fill(spans[k].size, static_cast<char>(k));
      if (io->Write(spans[k].offset, fill.data(), fill.size()) != static_cast<ssize_t>(fill.size())) break;
      finished.store(k);
      std::this_thread::yield();
    }
  });
  const size_t span = 32 * 1024;
  std::string got(span, '\0');
  std::vector<int> newest(span);
  std::string problem;
  for (uint64_t at = 0; problem.empty(); at = (at + span) % length) {
    int before = finished.load();
    if (before == kWrites) break;
    if (ReadAllocatedInto(*io, at, got.data(), span) != static_cast<ssize_t>(span)) {
      problem = "short read";
      break;
    }
    std::fill(newest.begin(), newest.end(), 0);
    for (int k = 1; k <= before; ++k) {
      uint64_t lo = std::max(at, spans[k].offset), hi = std::min(at + span, spans[k].offset + spans[k].size);
      for (uint64_t b = lo; b < hi; ++b) newest[b - at] = k;
    }
    for (size_t i = 0; i < span && problem.empty(); ++i) {
      int v = static_cast<uint8_t>(got[i]);
      bool covers = v == 0 || (spans[v].offset <= at + i && at + i < spans[v].offset + spans[v].size);
      if (!covers || v < newest[i])
        problem = "byte " + std::to_string(at + i) + " read as " + std::to_string(v) + " after write " +
                  std::to_string(newest[i]) + " had finished";
    }
  }
  writer.join();
  EXPECT_TRUE(problem.empty()) << problem;
  EXPECT_EQ(finished.load(), kWrites);
  EXPECT_FALSE(backend->overlappingWrite) << "a span read ahead ran beside a write of its sectors";
}

// io_submit and friends, without a library: asynchronous direct writes are what make the kernel
// send several write requests of one file at once (plain writes to the file are serialised by
// the kernel's lock on it).
long AioSetup(unsigned n, aio_context_t* ctx) { return syscall(SYS_io_setup, n, ctx); }
long AioSubmit(aio_context_t ctx, long n, iocb** cbs) { return syscall(SYS_io_submit, ctx, n, cbs); }
long AioGetEvents(aio_context_t ctx, long min, long max, io_event* ev) {
  return syscall(SYS_io_getevents, ctx, min, max, ev, nullptr);
}
long AioDestroy(aio_context_t ctx) { return syscall(SYS_io_destroy, ctx); }

// Both ways of serving: a backend whose transfers are cut into pieces, on one loop thread, and one
// whose requests run side by side on several; each with direct I/O and with the kernel's page
// cache written back.
using Serving = std::tuple<uint32_t, BlockFileCache>;
class ThroughTheMountTest : public FuseBlockFileTest, public ::testing::WithParamInterface<Serving> {};

std::string ServingName(const ::testing::TestParamInfo<Serving>& served) {
  return std::string(std::get<0>(served.param) ? "InPieces" : "SeveralLoopThreads") +
         (std::get<1>(served.param) == BlockFileCache::kKernelPages ? "Cached" : "Direct");
}
INSTANTIATE_TEST_SUITE_P(Serving, ThroughTheMountTest,
                         ::testing::Combine(::testing::Values(4096u, 0u),
                                            ::testing::Values(BlockFileCache::kNone, BlockFileCache::kKernelPages)),
                         ServingName);

TEST_P(ThroughTheMountTest, ConcurrentWritersAndReadersMatchTheModel) {
  const uint64_t start = 1 * kMiB, length = 384 * 1024;
  uint32_t disk = AddVirtualDisk(2 * kMiB);
  auto image = VirtualDisks(Machine()).ImagePath(disk);
  std::string disk0 = Pattern(2 * kMiB, 4);
  ASSERT_TRUE(WriteWholeFile(image, disk0));
  std::unique_ptr<SectorBackend> window;
  ASSERT_EQ(DriveWindowBackend::Open(disk, start, length, false, &window), ERROR_SUCCESS);
  auto owned = std::make_unique<WatchingBackend>(std::move(window), std::get<0>(GetParam()));
  WatchingBackend* backend = owned.get();
  std::unique_ptr<FuseBlockFile> file;
  ASSERT_EQ(FuseBlockFile::Mount(RootPath() / "mt", std::move(owned), &file, std::get<1>(GetParam())), ERROR_SUCCESS);
  file->ServeInBackground();
  const std::string path = file->FilePath().string();

  // Every thread with a descriptor of its own, as separate processes would have.
  auto withFd = [&](int flags, auto&& call) {
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return static_cast<ssize_t>(-errno);
    ssize_t n = call(fd);
    ::close(fd);
    return n;
  };
  WriteFn write = [&](uint64_t at, const void* p, size_t n) {
    return withFd(O_WRONLY, [&](int fd) { return ::pwrite(fd, p, n, static_cast<off_t>(at)); });
  };
  ReadFn read = [&](uint64_t at, void* p, size_t n) {
    return withFd(O_RDONLY, [&](int fd) { return ::pread(fd, p, n, static_cast<off_t>(at)); });
  };
  std::string before = disk0.substr(start, length), after;
  RunDisjointPieces(before, write, read, &after);
  RunOverlappingSpans(after, write, read);
  std::string model = ReadWholeFile(image).substr(start, length);

  // A batch of asynchronous direct writes of 100-byte pieces that share sectors, in flight at
  // once: the kernel hands them to several loop threads side by side.
  // Closed and torn down on every way out of the test, or the mount would stay busy.
  struct AioFile {
    int fd = -1;
    aio_context_t ctx = 0;
    ~AioFile() {
      if (ctx) AioDestroy(ctx);
      if (fd >= 0) ::close(fd);
    }
  } aio;
  ASSERT_EQ(AioSetup(128, &aio.ctx), 0) << std::strerror(errno);
  aio.fd = ::open(path.c_str(), O_WRONLY | O_DIRECT);
  ASSERT_GE(aio.fd, 0) << std::strerror(errno);
  const int fd = aio.fd;
  const aio_context_t ctx = aio.ctx;
  std::string fresh = Pattern(64 * 1024, 6);
  std::vector<iocb> cbs(fresh.size() / 100);
  std::vector<iocb*> list;
  for (size_t i = 0; i < cbs.size(); ++i) {
    size_t k = (i * 37) % cbs.size();  // not in order of offset
    std::memset(&cbs[i], 0, sizeof cbs[i]);
    cbs[i].aio_fildes = static_cast<uint32_t>(fd);
    cbs[i].aio_lio_opcode = IOCB_CMD_PWRITE;
    cbs[i].aio_buf = reinterpret_cast<uint64_t>(fresh.data() + k * 100);
    cbs[i].aio_nbytes = 100;
    cbs[i].aio_offset = static_cast<int64_t>(k * 100);
    list.push_back(&cbs[i]);
    model.replace(k * 100, 100, fresh, k * 100, 100);
  }
  // In batches that fit the context, each batch in flight at once.
  std::vector<io_event> events(list.size());
  constexpr size_t kBatch = 128;
  for (size_t first = 0; first < list.size(); first += kBatch) {
    size_t count = std::min(kBatch, list.size() - first), submitted = 0, done = 0;
    while (submitted < count) {
      long n = AioSubmit(ctx, static_cast<long>(count - submitted), list.data() + first + submitted);
      ASSERT_GT(n, 0) << std::strerror(errno);
      submitted += static_cast<size_t>(n);
    }
    while (done < count) {
      long n = AioGetEvents(ctx, 1, static_cast<long>(count - done), events.data() + first + done);
      ASSERT_GT(n, 0) << std::strerror(errno);
      done += static_cast<size_t>(n);
    }
  }
  for (const auto& e : events) EXPECT_EQ(e.res, 100);
  AioDestroy(aio.ctx);
  aio.ctx = 0;
  ::close(aio.fd);
  aio.fd = -1;

  EXPECT_EQ(file->Unmount(), ERROR_SUCCESS);
  std::string onDisk = ReadWholeFile(image);
  EXPECT_TRUE(onDisk.substr(start, length) == model) << "the window differs from the model of the writes";
  EXPECT_EQ(onDisk.substr(0, start), disk0.substr(0, start));
  EXPECT_EQ(onDisk.substr(start + length), disk0.substr(start + length));
  EXPECT_FALSE(backend->overlappingWrite) << "the backend got a write overlapping another running call";
  EXPECT_GE(backend->mostAtOnce, 2) << "requests were never served side by side";
}

// The kernel's page cache over a window: writes through the file are on the image when fsync
// returns (while the file is still open, so no last close wrote them back); a second window
// writing the same sectors is seen after DropKernelCache, and at once by opens made while a side
// writer is at work.
TEST_F(FuseBlockFileTest, CachedFileIsOnTheDiskAfterFsyncAndSeesAWriterBesideItOnceDropped) {
  const uint64_t start = 1 * kMiB, length = 1 * kMiB;
  uint32_t disk = AddVirtualDisk(3 * kMiB);
  auto image = VirtualDisks(Machine()).ImagePath(disk);
  std::string disk0 = Pattern(3 * kMiB, 21);
  ASSERT_TRUE(WriteWholeFile(image, disk0));
  std::unique_ptr<SectorBackend> window, beside;
  ASSERT_EQ(DriveWindowBackend::Open(disk, start, length, false, &window), ERROR_SUCCESS);
  ASSERT_EQ(DriveWindowBackend::Open(disk, start, length, false, &beside), ERROR_SUCCESS);
  std::unique_ptr<FuseBlockFile> file;
  ASSERT_EQ(FuseBlockFile::Mount(RootPath() / "cached", std::move(window), &file, BlockFileCache::kKernelPages),
            ERROR_SUCCESS);
  file->ServeInBackground();
  std::atomic<bool> sideWriting{false};
  file->SetSideWriter([&] { return sideWriting.load(); });
  const std::string path = file->FilePath().string();

  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Small writes at odd places, as a file system driver makes them, then fsync.
  std::string expected = disk0.substr(start, length);
  const Piece pieces[] = {{3, 100}, {700, 9000}, {4096 * 7 + 511, 2}, {length - 300, 300}};
  uint32_t seed = 30;
  for (const auto& p : pieces) {
    std::string data = Pattern(p.size, seed++);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(p.offset)), static_cast<ssize_t>(p.size));
    expected.replace(p.offset, p.size, data);
  }
  ASSERT_EQ(::fsync(fd), 0);
  EXPECT_TRUE(ReadWholeFile(image).substr(start, length) == expected) << "fsync returned before the bytes were on the disk";

  // Read once, so the pages are cached; then the sectors change beside the file.
  std::string got(8192, '\0');
  ASSERT_EQ(::pread(fd, got.data(), got.size(), 0), 8192);
  EXPECT_EQ(got, expected.substr(0, 8192));
  std::string fresh = Pattern(8192, 40);
  ASSERT_EQ(beside->WriteSectors(0, fresh.data(), 8192), ERROR_SUCCESS);
  file->DropKernelCache();
  ASSERT_EQ(::pread(fd, got.data(), got.size(), 0), 8192);
  EXPECT_EQ(got, fresh) << "a read after DropKernelCache gave the bytes from before the change";
  ::close(fd);
  expected.replace(0, 8192, fresh);

  // While a side writer works, a new open reads the backend every time.
  sideWriting = true;
  fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pread(fd, got.data(), got.size(), 65536), 8192);
  std::string later = Pattern(8192, 41);
  ASSERT_EQ(beside->WriteSectors(65536, later.data(), 8192), ERROR_SUCCESS);
  ASSERT_EQ(::pread(fd, got.data(), got.size(), 65536), 8192);
  EXPECT_EQ(got, later) << "an open made while a side writer works kept a cached page";
  ::close(fd);
  expected.replace(65536, 8192, later);
  file->SetSideWriter(nullptr);
  EXPECT_EQ(file->Unmount(), ERROR_SUCCESS);
  std::string onDisk = ReadWholeFile(image);
  EXPECT_TRUE(onDisk.substr(start, length) == expected);
  EXPECT_EQ(onDisk.substr(0, start), disk0.substr(0, start));
  EXPECT_EQ(onDisk.substr(start + length), disk0.substr(start + length));
}

// Which pages of [from, to) of the file are in the kernel's page cache, one flag per 4 KiB page.
std::vector<bool> CachedPages(const std::string& path, uint64_t from, uint64_t to) {
  std::vector<bool> cached;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return cached;
  void* map = ::mmap(nullptr, to - from, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from));
  ::close(fd);
  if (map == MAP_FAILED) return cached;
  std::vector<unsigned char> vec((to - from) / 4096);
  if (::mincore(map, to - from, vec.data()) == 0)
    for (unsigned char v : vec) cached.push_back(v & 1);
  ::munmap(map, to - from);
  return cached;
}

size_t CountCached(const std::vector<bool>& pages) { return static_cast<size_t>(std::count(pages.begin(), pages.end(), true)); }

// With the cache, a sequential reader finds the file far ahead of it already read (the kernel's
// own read-ahead stays within 128 KiB), with the backend's bytes; a write into those pages is
// what the next read and the disk get; reads that jump about have nothing filled beyond them; and
// the prefetching keeps no descriptor that would make the unmount busy.
TEST_F(FuseBlockFileTest, CachedFileIsFilledAheadOfASequentialReaderOnly) {
  constexpr uint64_t kLength = 48 * kMiB, kRead = 8 * kMiB, kChunk = 128 * 1024;
  uint32_t disk = AddVirtualDisk(kLength);
  auto image = VirtualDisks(Machine()).ImagePath(disk);
  const std::string disk0 = Pattern(kLength, 77);
  ASSERT_TRUE(WriteWholeFile(image, disk0));
  std::unique_ptr<SectorBackend> window;
  ASSERT_EQ(DriveWindowBackend::Open(disk, 0, kLength, false, &window), ERROR_SUCCESS);
  std::unique_ptr<FuseBlockFile> file;
  ASSERT_EQ(FuseBlockFile::Mount(RootPath() / "ahead", std::move(window), &file, BlockFileCache::kKernelPages),
            ERROR_SUCCESS);
  file->ServeInBackground();
  const std::string path = file->FilePath().string();
  // Closed on every way out, before the file is unmounted: an open one would keep the mount.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } open{::open(path.c_str(), O_RDWR)};
  const int fd = open.fd;
  ASSERT_GE(fd, 0) << std::strerror(errno);

  // Reads that jump about: 128 KiB at every fourth MiB from the top down.
  std::string got(kChunk, '\0');
  for (uint64_t at = 44 * kMiB; at >= 24 * kMiB; at -= 4 * kMiB) {
    ASSERT_EQ(::pread(fd, got.data(), kChunk, static_cast<off_t>(at)), static_cast<ssize_t>(kChunk));
    ASSERT_TRUE(got == disk0.substr(at, kChunk));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (uint64_t at = 24 * kMiB; at < 44 * kMiB; at += 4 * kMiB)
    EXPECT_EQ(CountCached(CachedPages(path, at + 2 * kMiB, at + 4 * kMiB)), 0u)
        << "pages filled beyond a read at " << at << " that no sequential run led to";

  // A sequential run over the first 8 MiB. From its third MiB on, the file 1 MiB ahead of the
  // reader is mostly in the cache before the reader gets there (each refill of the prefetcher
  // reaches farther than the last, so close before a refill it is not).
  int chunks = 0, filledAhead = 0;
  for (uint64_t at = 0; at < kRead; at += kChunk) {
    if (at >= 2 * kMiB) {
      ++chunks;
      filledAhead += CountCached(CachedPages(path, at + kMiB, at + kMiB + kChunk)) == kChunk / 4096;
    }
    ASSERT_EQ(::pread(fd, got.data(), kChunk, static_cast<off_t>(at)), static_cast<ssize_t>(kChunk));
    ASSERT_TRUE(got == disk0.substr(at, kChunk)) << "at " << at;
  }
  EXPECT_GE(filledAhead * 2, chunks) << filledAhead << " of " << chunks << " reads found the file 1 MiB ahead filled";
  // Pages past the reader's end are in the cache, filled ahead (the check above) or read ahead by
  // the kernel for the reader. How far the filling reaches at the end depends on the requests the
  // reader's own read-ahead happened to send (under load as little as 256 KiB past the end), so the
  // checks of what the cached pages hold take the first cached span in the MiB past the end.
  uint64_t aheadFrom = 0, aheadTo = 0;
  for (int tries = 0; tries < 200 && aheadTo == 0; ++tries) {
    std::vector<bool> pages = CachedPages(path, kRead, kRead + kMiB);
    auto first = std::find(pages.begin(), pages.end(), true);
    if (first != pages.end()) {
      auto last = std::find(first, std::min(pages.end(), first + 64), false);
      aheadFrom = kRead + static_cast<uint64_t>(first - pages.begin()) * 4096;
      aheadTo = kRead + static_cast<uint64_t>(last - pages.begin()) * 4096;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(aheadTo, 0u) << "nothing past the reader is in the cache";

  // The filled pages hold the backend's bytes, and a write into them wins over them.
  std::string ahead(aheadTo - aheadFrom, '\0');
  ASSERT_EQ(::pread(fd, ahead.data(), ahead.size(), static_cast<off_t>(aheadFrom)), static_cast<ssize_t>(ahead.size()));
  EXPECT_TRUE(ahead == disk0.substr(aheadFrom, ahead.size())) << "a filled page differs from the disk";
  const std::string fresh = Pattern(5000, 78);
  const uint64_t writeAt = aheadFrom + (aheadTo - aheadFrom) / 2;
  ASSERT_EQ(::pwrite(fd, fresh.data(), fresh.size(), static_cast<off_t>(writeAt)), static_cast<ssize_t>(fresh.size()));
  std::string back(fresh.size(), '\0');
  ASSERT_EQ(::pread(fd, back.data(), back.size(), static_cast<off_t>(writeAt)), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, fresh);
  ASSERT_EQ(::fsync(fd), 0);
  EXPECT_TRUE(ReadWholeFile(image).substr(writeAt, fresh.size()) == fresh);
  ::close(std::exchange(open.fd, -1));
  EXPECT_EQ(file->Unmount(), ERROR_SUCCESS) << "the prefetcher kept the file open";
}

// A page the cache lost inside what was filled ahead of a reader (the kernel may drop read-ahead it
// was not asked for) is met by the same reader going on: its request there keeps the run, and the
// filling goes on twice the run ahead of it, not merely twice that one request.
TEST_F(FuseBlockFileTest, PrefetcherKeepsTheRunWhenTheReaderMissesAPageItFilled) {
  constexpr uint64_t kLength = 32 * kMiB, kChunk = 128 * 1024;
  const std::filesystem::path path = RootPath() / "file";
  ASSERT_TRUE(WriteWholeFile(path, Pattern(kLength, 91)));
  auto drop = [&](uint64_t from, uint64_t length) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ::fdatasync(fd);
    ::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
    ::close(fd);
  };
  auto filledWithin = [&](uint64_t from, uint64_t to) {
    for (int tries = 0; tries < 500; ++tries) {
      if (CountCached(CachedPages(path.string(), from, to)) == (to - from) / 4096) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  drop(0, kLength);
  if (CountCached(CachedPages(path.string(), 0, kLength)) != 0) GTEST_SKIP() << "pages cannot be dropped here";

  BlockFilePrefetcher prefetcher(path, kLength);
  const pid_t reader = getpid();  // none of the prefetcher's own threads
  for (uint64_t at = 0; at < 2 * kMiB; at += kChunk) prefetcher.Noticed(at, kChunk, reader);
  ASSERT_TRUE(filledWithin(5 * kMiB, 6 * kMiB)) << "twice the 2 MiB run ahead of the reader";
  // The reader reads on from the cache, asking for nothing, until a page is missing at 5 MiB.
  drop(5 * kMiB, kChunk);
  prefetcher.Noticed(5 * kMiB, 100 * 1024, reader);
  EXPECT_TRUE(filledWithin(12 * kMiB, 12 * kMiB + 256 * 1024)) << "the run was taken for a new one of 100 KiB";
  prefetcher.Stop();
}

// Without the cache (a read-only login of a volume another PC may write): every read shows what
// the disk holds now, however often the same sectors were read before.
TEST_F(FuseBlockFileTest, UncachedReadOnlyFileShowsEveryChangeOfTheDiskAtOnce) {
  uint32_t disk = AddVirtualDisk(2 * kMiB);
  auto image = VirtualDisks(Machine()).ImagePath(disk);
  ASSERT_TRUE(WriteWholeFile(image, Pattern(2 * kMiB, 50)));
  std::unique_ptr<SectorBackend> window, writer;
  ASSERT_EQ(DriveWindowBackend::Open(disk, 0, 2 * kMiB, true, &window), ERROR_SUCCESS);
  ASSERT_EQ(DriveWindowBackend::Open(disk, 0, 2 * kMiB, false, &writer), ERROR_SUCCESS);
  std::unique_ptr<FuseBlockFile> file;
  ASSERT_EQ(FuseBlockFile::Mount(RootPath() / "ro-fresh", std::move(window), &file), ERROR_SUCCESS);
  file->ServeInBackground();
  int fd = ::open(file->FilePath().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string got(4096, '\0');
  for (uint32_t round = 0; round < 4; ++round) {
    // Sequential reads over the span first, so that a read ahead would be under way too.
    for (off_t at = 0; at < 64 * 1024; at += 4096) ASSERT_EQ(::pread(fd, got.data(), 4096, at), 4096);
    std::string now = Pattern(4096, 60 + round);
    ASSERT_EQ(writer->WriteSectors(32768, now.data(), 4096), ERROR_SUCCESS);
    ASSERT_EQ(::pread(fd, got.data(), 4096, 32768), 4096);
    EXPECT_EQ(got, now) << "round " << round << ": the read gave bytes from before the change";
  }
  ::close(fd);
  EXPECT_EQ(file->Unmount(), ERROR_SUCCESS);
}

}  // namespace
}  // namespace kelvara::testing
