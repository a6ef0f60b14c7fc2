// A volume as one ordinary file: a FUSE mount whose only file ("volume") reads and writes a
// sector backend. The file system drivers that run in user space (ntfs-3g, fusefat) and loop
// devices take a file, while a volume is a region of a physical drive — or, for a secure volume,
// the sectors that the driver decrypts on the way; the backend is the part that differs.
//
// Reads and writes at any byte offset are turned into whole-sector transfers (read-modify-write
// for a partial sector). The file has the backend's size and cannot grow or shrink. Two ways of
// caching, chosen at the mount:
//  - none (direct I/O): every reader sees what is on the backend, but for the one span read ahead
//    since the last read (a write through the file makes it void). For a backend that others
//    write as well (a window onto a disk, a read-only login of a volume a remote PC may write).
//  - the kernel's page cache, written back (writeback_cache, pages kept from one open to the
//    next): small writes of a file system driver land in the cache and reach the backend merged,
//    in whole pages; reads of what was read before cost no request, and a sequential reader has
//    the file ahead of it read into the cache by threads of their own (BlockFilePrefetcher).
//    fsync on the file writes the dirty pages and then flushes the backend; the last close
//    writes them back as well. For a backend only this file writes; one that changes it besides
//    (a file system served straight from the backend) drops the cache with DropKernelCache when
//    it starts and when it stops.
//
// Requests come in up to 1 MiB. A backend that asks for it (the decrypting one, local or remote)
// has a large request cut into pieces that run side by side, a sequential reader's next span
// read ahead, and is served by one loop thread; any other (a plain window onto a disk) is served
// by several threads at once (libfuse's multi-threaded loop), so that its requests overlap.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/block_file_prefetch.h"
#include "platform/win_error.h"

struct fuse;

namespace kelvara {

class PhysicalDrive;

// Where the sectors of the file live. Calls come from several threads at once, each for its own
// buffer: an implementation must be safe for concurrent calls (positioned transfers, no shared
// scratch memory without a lock). Concurrent calls never overlap a sector that one of them
// writes; the block file orders those itself.
class SectorBackend {
 public:
  virtual ~SectorBackend() = default;
  virtual uint64_t SizeBytes() const = 0;
  virtual uint32_t SectorSize() const = 0;
  virtual bool ReadOnly() const = 0;
  // Whole sectors inside SizeBytes().
  virtual WinError ReadSectors(uint64_t byteOffset, void* buffer, uint32_t length) = 0;
  virtual WinError WriteSectors(uint64_t byteOffset, const void* buffer, uint32_t length) = 0;
  virtual WinError Flush() = 0;
  // Bytes (whole sectors) below which a transfer is not worth cutting into pieces for parallel
  // calls; 0 (the default) keeps every request in one call, for a backend that gains nothing
  // from splitting (a plain window onto a disk). Such backends are served by several loop
  // threads, so that requests overlap; the others by one (see FuseBlockFile).
  virtual uint32_t ParallelPieceBytes() const { return 0; }
};

// A plain window onto [startOffset, startOffset + length) of a physical drive. Safe for concurrent
// calls: every transfer is positioned (pread/pwrite on the drive's handle).
class DriveWindowBackend final : public SectorBackend {
 public:
  // Opens disk `disk` (read-only or read/write, sharing read and write) and checks that the
  // window lies on whole sectors inside the disk (ERROR_INVALID_PARAMETER otherwise).
  static WinError Open(uint32_t disk, uint64_t startOffset, uint64_t length, bool readOnly,
                       std::unique_ptr<SectorBackend>* out);
  ~DriveWindowBackend() override;
  uint64_t SizeBytes() const override { return length_; }
  uint32_t SectorSize() const override { return sectorSize_; }
  bool ReadOnly() const override { return readOnly_; }
  WinError ReadSectors(uint64_t byteOffset, void* buffer, uint32_t length) override;
  WinError WriteSectors(uint64_t byteOffset, const void* buffer, uint32_t length) override;
  WinError Flush() override;

 private:
  DriveWindowBackend(std::unique_ptr<PhysicalDrive> drive, uint64_t start, uint64_t length, bool readOnly);
  std::unique_ptr<PhysicalDrive> drive_;
  uint64_t start_;
  uint64_t length_;
  uint32_t sectorSize_;
  bool readOnly_;
};

inline constexpr const char* kBlockFileName = "volume";

// Runs the pieces of one transfer side by side on a few helper threads (made on first use) and
// on the calling thread, which also takes pieces itself, so a transfer never waits for a helper
// that is busy elsewhere. Between transfers a helper spins for a moment before it sleeps, and the
// caller spins while the last pieces finish: a sequential reader's next request comes a few
// dozen microseconds later, and waking a sleeping thread on an idle core costs about as much.
// Without spinning, on few cores, a waiting thread leaves its core to the reader and the file
// system driver feeding it.
class PieceRunner {
 public:
  PieceRunner(unsigned helpers, bool spins) : helperCount_(helpers), spins_(spins) {}
  ~PieceRunner();
  PieceRunner(const PieceRunner&) = delete;
  PieceRunner& operator=(const PieceRunner&) = delete;
  unsigned Helpers() const { return helperCount_; }
  // Calls work(i) for every i in [0, count) and returns when all calls have returned.
  template <typename Work>
  void Run(size_t count, Work&& work) {
    RunErased(count, &work, [](void* w, size_t i) { (*static_cast<Work*>(w))(i); });
  }

  // The same on the helpers alone, in the background: returns at once. Finish takes the pieces
  // no helper has started yet and returns when every call has returned; it must be called once
  // for every started job (with helpers, that is; without them Start runs every call itself).
  struct Job;
  std::shared_ptr<Job> Start(size_t count, std::function<void(size_t)> work);
  void Finish(const std::shared_ptr<Job>& job);

 private:
  void RunErased(size_t count, void* work, void (*call)(void*, size_t));
  void Post(Job* job, size_t entries);
  void Complete(Job* job);
  void HelperLoop();
  unsigned helperCount_;
  bool spins_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::vector<Job*> queue_;
  std::atomic<size_t> queued_{0};  // queue_.size(), readable without the mutex
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// The file's byte-granular reads and writes over a backend, for any number of concurrent callers:
// what each FUSE request runs. A write holds its sectors (from the first to the last sector it
// touches) against every other request that touches one of them, so a read-modify-write of a
// partial sector never loses bytes that another request wrote meanwhile, and a read never sees a
// sector half written. Requests on other sectors run side by side.
class BlockFileIo {
 public:
  explicit BlockFileIo(SectorBackend* backend);
  SectorBackend* Backend() const { return backend_; }
  // The number of bytes moved, 0 for a read at or past the end, or -errno (ENOSPC for a write
  // at or past the end, EROFS on a read-only backend, ENXIO for a vanished device, EIO).
  ssize_t Read(uint64_t offset, void* out, size_t size);
  ssize_t Write(uint64_t offset, const void* in, size_t size);

  // A read into a buffer of its own (from malloc; the caller frees it, *out is null when nothing
  // was read). When the backend's transfers go in pieces, a read that goes on where the last one
  // ended has the next span of the same size read ahead by the helpers in the background, while
  // the caller hands this one on; the next read of that span then takes its buffer as it is. A
  // write that starts before such a span is taken makes it void.
  ssize_t ReadAllocated(uint64_t offset, size_t size, uint8_t** out);
  ~BlockFileIo();

 private:
  class RangeHold;
  struct Ahead;
  void StartAhead(uint64_t offset, size_t size);
  std::unique_ptr<Ahead> TakeAhead();
  // Whole sectors, cut into pieces that run in parallel when the backend asks for it.
  WinError ReadSpan(uint64_t offset, uint8_t* out, uint64_t length);
  WinError WriteSpan(uint64_t offset, const uint8_t* in, uint64_t length);
  template <typename Transfer>
  WinError InPieces(uint64_t length, Transfer&& transfer);

  SectorBackend* backend_;
  uint32_t sectorSize_;
  std::mutex rangeMutex_;
  std::condition_variable rangeFreed_;
  // Sector ranges [first, end) in use, and whether the request writes them.
  struct HeldRange {
    uint64_t first, end;
    bool write;
  };
  std::vector<HeldRange> held_;
  // Writes that have their sectors held, and writes done: a span read ahead is good only while
  // no write started after it did, and none was under way when it started.
  std::atomic<uint64_t> writesStarted_{0};
  std::atomic<uint64_t> writesDone_{0};
  std::mutex aheadMutex_;
  std::unique_ptr<Ahead> ahead_;
  uint64_t lastReadEnd_ = UINT64_MAX;  // under aheadMutex_
  PieceRunner pieces_;
};

enum class BlockFileCache { kNone, kKernelPages };

class FuseBlockFile {
 public:
  // Mounts the FUSE file system on `folder` (created when missing; it must not be a mount point
  // already, ERROR_BUSY) exposing the backend as `folder`/volume. Nothing is served until Serve
  // or ServeInBackground.
  static WinError Mount(const std::filesystem::path& folder, std::unique_ptr<SectorBackend> backend,
                        std::unique_ptr<FuseBlockFile>* out, BlockFileCache cache = BlockFileCache::kNone);
  ~FuseBlockFile();
  FuseBlockFile(const FuseBlockFile&) = delete;
  FuseBlockFile& operator=(const FuseBlockFile&) = delete;

  std::filesystem::path Folder() const { return folder_; }
  std::filesystem::path FilePath() const { return folder_ / kBlockFileName; }

  // Serves requests on the calling thread until the mount goes away (someone unmounts it).
  WinError Serve();
  // SIGTERM, SIGINT and SIGHUP end Serve (the mount is then taken down); for a serving process.
  void StopOnTerminationSignals();
  // Serves on a thread of its own.
  void ServeInBackground();
  // Unmounts and stops serving; ERROR_BUSY while the file is open (the mount then stays).
  WinError Unmount();

  BlockFileCache Cache() const { return cache_; }
  BlockFileIo* Io() const { return io_.get(); }
  BlockFilePrefetcher* Prefetcher() const { return prefetcher_.get(); }
  // With the kernel's page cache: writes back the file's dirty pages and drops every cached page,
  // so that the next read comes from the backend. For a writer of the backend beside this file.
  // Needs the file served (by another thread than the caller).
  void DropKernelCache();
  // With the kernel's page cache: while active() says so, opens of the file get direct I/O
  // instead (nothing new is cached while another writer works on the backend). Called from the
  // thread that serves an open; set it before anything opens the file.
  void SetSideWriter(std::function<bool()> active);
  // Whether an open now gets the kernel's page cache.
  bool CachesOpens();

 private:
  FuseBlockFile() = default;
  void FinishSession();

  int Loop();

  std::filesystem::path folder_;
  std::unique_ptr<SectorBackend> backend_;
  std::unique_ptr<BlockFileIo> io_;
  struct fuse* fuse_ = nullptr;
  BlockFileCache cache_ = BlockFileCache::kNone;
  std::mutex sideWriterMutex_;
  std::function<bool()> sideWriter_;
  // With the kernel's page cache: fills it ahead of a sequential reader.
  std::unique_ptr<BlockFilePrefetcher> prefetcher_;
  bool mounted_ = false;
  bool signalHandlers_ = false;
  std::thread thread_;
};

// True when the machine lets this process make FUSE mounts (/dev/fuse usable).
bool FuseAvailable(std::string* why = nullptr);

}  // namespace kelvara
