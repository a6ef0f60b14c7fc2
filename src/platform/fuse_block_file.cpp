// The FUSE side of a block file: one folder with one regular file, served by libfuse's
// multi-threaded loop, with byte-granular requests mapped onto whole sectors of the backend.
#define FUSE_USE_VERSION 312
#include "platform/fuse_block_file.h"

#include <fcntl.h>
#include <fuse.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/mount_backends.h"
#include "platform/physical_drive.h"

namespace kelvara {
// ---- DriveWindowBackend ------------------------------------------------------------------------

DriveWindowBackend::DriveWindowBackend(std::unique_ptr<PhysicalDrive> drive, uint64_t start, uint64_t length,
                                       bool readOnly)
    : drive_(std::move(drive)), start_(start), length_(length), readOnly_(readOnly) {
  sectorSize_ = drive_->Geometry().bytesPerSector;
}

DriveWindowBackend::~DriveWindowBackend() = default;

WinError DriveWindowBackend::Open(uint32_t disk, uint64_t startOffset, uint64_t length, bool readOnly,
                                  std::unique_ptr<SectorBackend>* out) {
  std::unique_ptr<PhysicalDrive> drive;
  if (WinError err = PhysicalDrive::Open(disk, readOnly ? kDriveRead : kDriveReadWrite, kShareReadWrite, &drive))
    return err;
  DiskGeometry g = drive->Geometry();
  if (length == 0 || startOffset % g.bytesPerSector || length % g.bytesPerSector || startOffset > g.sizeBytes ||
      length > g.sizeBytes - startOffset)
    return ERROR_INVALID_PARAMETER;
  bool ro = readOnly || drive->Attributes().readOnly || drive->Attributes().offline;
  out->reset(new DriveWindowBackend(std::move(drive), startOffset, length, ro));
  return ERROR_SUCCESS;
}

WinError DriveWindowBackend::ReadSectors(uint64_t byteOffset, void* buffer, uint32_t length) {
  if (byteOffset > length_ || length > length_ - byteOffset) return ERROR_SECTOR_NOT_FOUND;
  return drive_->ReadExact(start_ + byteOffset, buffer, length);
}

WinError DriveWindowBackend::WriteSectors(uint64_t byteOffset, const void* buffer, uint32_t length) {
  if (readOnly_) return ERROR_WRITE_PROTECT;
  if (byteOffset > length_ || length > length_ - byteOffset) return ERROR_SECTOR_NOT_FOUND;
  return drive_->WriteExact(start_ + byteOffset, buffer, length);
}

WinError DriveWindowBackend::Flush() { return drive_->Flush(); }

// ---- PieceRunner -------------------------------------------------------------------------------

struct PieceRunner::Job {
  void* work;
  void (*call)(void*, size_t);
  size_t count;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};  // pieces finished
  std::atomic<int> users{0};    // helpers holding the job; the last thing a helper touches
  std::function<void(size_t)> owned;  // the work of a job started in the background
};

namespace {

// How long a helper looks for the next transfer, and the caller for the last pieces, before
// sleeping.
constexpr auto kSpinFor = std::chrono::microseconds(200);

// Spins until ready() or kSpinFor has passed; true when ready. Without `spins`, only looks.
template <typename Ready>
bool SpinUntil(bool spins, Ready&& ready) {
  if (!spins) return ready();
  auto deadline = std::chrono::steady_clock::now() + kSpinFor;
  for (unsigned i = 0;; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 63 && std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

}  // namespace

PieceRunner::~PieceRunner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void PieceRunner::HelperLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      lock.unlock();
      SpinUntil(spins_, [this] { return queued_.load(std::memory_order_acquire) != 0; });
      lock.lock();
    }
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Job* job = queue_.front();
    job->users.fetch_add(1);
    // One entry per helper wanted: this one is taken.
    queue_.erase(queue_.begin());
    queued_.store(queue_.size(), std::memory_order_release);
    lock.unlock();
    size_t ran = 0;
    for (size_t i; (i = job->next.fetch_add(1)) < job->count; ++ran) job->call(job->work, i);
    job->done.fetch_add(ran);
    job->users.fetch_sub(1);
    // The caller may sleep on finished_: taking the mutex orders this wake-up after its check.
    lock.lock();
    finished_.notify_all();
  }
}

// Queues one entry per helper wanted; each helper that takes an entry works on the job until
// its pieces are all taken.
void PieceRunner::Post(Job* job, size_t entries) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (threads_.size() < helperCount_) threads_.emplace_back([this] { HelperLoop(); });
    for (size_t i = 0; i < entries && i < helperCount_; ++i) queue_.push_back(job);
    queued_.store(queue_.size(), std::memory_order_release);
  }
  if (entries > 1) wake_.notify_all();
  else wake_.notify_one();
}

// Takes the pieces left on the calling thread, then waits for the helpers still on the job.
void PieceRunner::Complete(Job* job) {
  size_t ran = 0;
  for (size_t i; (i = job->next.fetch_add(1)) < job->count; ++ran) job->call(job->work, i);
  job->done.fetch_add(ran);
  // Entries no helper took: every piece is done or being done.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.erase(std::remove(queue_.begin(), queue_.end(), job), queue_.end());
    queued_.store(queue_.size(), std::memory_order_release);
  }
  auto finished = [&] { return job->done.load() == job->count && job->users.load() == 0; };
  if (SpinUntil(spins_, finished)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, finished);
}

void PieceRunner::RunErased(size_t count, void* work, void (*call)(void*, size_t)) {
  if (count == 0) return;
  if (count == 1 || helperCount_ == 0) {
    for (size_t i = 0; i < count; ++i) call(work, i);
    return;
  }
  Job job;
  job.work = work;
  job.call = call;
  job.count = count;
  Post(&job, count - 1);  // the caller takes pieces too
  Complete(&job);
}

std::shared_ptr<PieceRunner::Job> PieceRunner::Start(size_t count, std::function<void(size_t)> work) {
  auto job = std::make_shared<Job>();
  job->owned = std::move(work);
  job->work = &job->owned;
  job->call = [](void* w, size_t i) { (*static_cast<std::function<void(size_t)>*>(w))(i); };
  job->count = count;
  if (helperCount_ == 0) Complete(job.get());
  else Post(job.get(), count);
  return job;
}

void PieceRunner::Finish(const std::shared_ptr<Job>& job) {
  if (job) Complete(job.get());
}

// ---- BlockFileIo --------------------------------------------------------------------------------

namespace {

// Largest request the kernel is asked to send (libfuse's buffers hold 256 pages of data).
constexpr uint32_t kMaxRequestBytes = 1u << 20;
// A span up to this size that starts or ends inside a sector moves in one backend call through
// a bounce buffer; a longer one moves its whole sectors straight to or from the caller's buffer.
constexpr uint64_t kBounceLimit = 64 * 1024;

int ErrnoOf(WinError err) {
  switch (err) {
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_SECTOR_NOT_FOUND: case ERROR_HANDLE_EOF: return ENOSPC;
    case ERROR_NOT_READY: case ERROR_DEVICE_NOT_CONNECTED: case ERROR_FILE_NOT_FOUND: return ENXIO;
    default: return EIO;
  }
}

// The processors this process may run on (a CPU set or affinity mask may allow fewer than the
// machine has).
unsigned AllowedProcessors() {
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = static_cast<unsigned>(CPU_COUNT(&allowed));
  return cores;
}

// A helper more than the processors allow only takes turns with the others.
unsigned PieceHelpers(const SectorBackend* backend) {
  if (backend->ParallelPieceBytes() == 0) return 0;
  unsigned cores = AllowedProcessors();
  return cores <= 1 ? 0 : std::min(cores, 4u) - 1;
}

// Waiting threads spin only with a processor to spare for it. On two, a spinning helper took the
// core the reader and ntfs-3g needed (bench_files on 2 CPUs without spinning: NTFS read 853 and
// 657 -> 900 and 909 MB/s, FAT32 read 1396 and 1300 -> 1564 and 1515, small files on NTFS 3709
// and 4260 -> 5016 and 5018 files/s; on 4 CPUs alike either way).
bool PiecesSpin() { return AllowedProcessors() >= 4; }

}  // namespace

// Holds the sectors [first, end) for one request; waits while another request holds one of them
// and one of the two writes.
class BlockFileIo::RangeHold {
 public:
  RangeHold(BlockFileIo* io, uint64_t first, uint64_t end, bool write) : io_(io) {
    std::unique_lock<std::mutex> lock(io_->rangeMutex_);
    io_->rangeFreed_.wait(lock, [&] {
      for (const auto& h : io_->held_)
        if (h.first < end && first < h.end && (write || h.write)) return false;
      return true;
    });
    io_->held_.push_back({first, end, write});
    first_ = first;
    end_ = end;
    write_ = write;
  }
  ~RangeHold() {
    {
      std::lock_guard<std::mutex> lock(io_->rangeMutex_);
      auto& held = io_->held_;
      for (size_t i = held.size(); i-- > 0;)
        if (held[i].first == first_ && held[i].end == end_ && held[i].write == write_) {
          held.erase(held.begin() + static_cast<ptrdiff_t>(i));
          break;
        }
    }
    io_->rangeFreed_.notify_all();
  }
  RangeHold(const RangeHold&) = delete;
  RangeHold& operator=(const RangeHold&) = delete;

 private:
  BlockFileIo* io_;
  uint64_t first_ = 0, end_ = 0;
  bool write_ = false;
};

BlockFileIo::BlockFileIo(SectorBackend* backend)
    : backend_(backend), sectorSize_(backend->SectorSize()), pieces_(PieceHelpers(backend), PiecesSpin()) {}

// A span being read, or read, ahead: its own buffer, filled by the helpers.
struct BlockFileIo::Ahead {
  uint64_t offset = 0;
  size_t size = 0;
  uint8_t* data = nullptr;
  uint64_t writesBefore = 0;  // writesStarted_ when it started
  std::atomic<WinError> error{ERROR_SUCCESS};
  std::shared_ptr<PieceRunner::Job> job;
  ~Ahead() {
    // Decrypted data that nobody took.
    if (data) OPENSSL_cleanse(data, size);
    std::free(data);
  }
};

BlockFileIo::~BlockFileIo() {
  if (std::unique_ptr<Ahead> ahead = TakeAhead()) pieces_.Finish(ahead->job);
}

std::unique_ptr<BlockFileIo::Ahead> BlockFileIo::TakeAhead() {
  std::lock_guard<std::mutex> lock(aheadMutex_);
  return std::move(ahead_);
}

void BlockFileIo::StartAhead(uint64_t offset, size_t size) {
  uint64_t total = backend_->SizeBytes();
  if (offset >= total) return;
  size = static_cast<size_t>(std::min<uint64_t>(size, total - offset));
  // Not while a write is under way: the span could catch it half done.
  uint64_t started = writesStarted_.load();
  if (writesDone_.load() != started) return;
  auto ahead = std::make_unique<Ahead>();
  ahead->offset = offset;
  ahead->size = size;
  ahead->writesBefore = started;
  ahead->data = static_cast<uint8_t*>(std::malloc(size));
  if (!ahead->data) return;
  const uint64_t piece = backend_->ParallelPieceBytes();
  const size_t count = static_cast<size_t>((size + piece - 1) / piece);
  Ahead* a = ahead.get();
  ahead->job = pieces_.Start(count, [this, a, piece](size_t i) {
    uint64_t at = a->offset + i * piece;
    auto n = static_cast<uint32_t>(std::min<uint64_t>(piece, a->offset + a->size - at));
    // Each piece holds its sectors like any read, so the backend never sees it beside a write of
    // the same sectors (a write that comes first makes the span void all the same).
    RangeHold hold(this, at / sectorSize_, (at + n) / sectorSize_, false);
    WinError err = backend_->ReadSectors(at, a->data + (at - a->offset), n);
    WinError none = ERROR_SUCCESS;
    if (err != ERROR_SUCCESS) a->error.compare_exchange_strong(none, err);
  });
  std::unique_ptr<Ahead> replaced;
  {
    std::lock_guard<std::mutex> lock(aheadMutex_);
    replaced = std::move(ahead_);
    ahead_ = std::move(ahead);
  }
  if (replaced) pieces_.Finish(replaced->job);
}

ssize_t BlockFileIo::ReadAllocated(uint64_t offset, size_t size, uint8_t** out) {
  *out = nullptr;
  uint64_t total = backend_->SizeBytes();
  if (offset >= total || size == 0) return 0;
  size = static_cast<size_t>(std::min<uint64_t>({size, total - offset, kMaxRequestBytes * 16ull}));
  const uint64_t piece = backend_->ParallelPieceBytes();
  const bool readsAhead = piece != 0 && pieces_.Helpers() != 0 && size >= 2 * piece && offset % sectorSize_ == 0 &&
                          size % sectorSize_ == 0;
  if (std::unique_ptr<Ahead> ahead = TakeAhead()) {
    pieces_.Finish(ahead->job);
    if (ahead->offset == offset && ahead->size == size && ahead->error.load() == ERROR_SUCCESS &&
        writesStarted_.load() == ahead->writesBefore) {
      *out = std::exchange(ahead->data, nullptr);
      {
        std::lock_guard<std::mutex> lock(aheadMutex_);
        lastReadEnd_ = offset + size;
      }
      StartAhead(offset + size, size);
      return static_cast<ssize_t>(size);
    }
  }
  auto* buffer = static_cast<uint8_t*>(std::malloc(size));
  if (!buffer) return -ENOMEM;
  ssize_t n = Read(offset, buffer, size);
  if (n <= 0) {
    std::free(buffer);
    return n;
  }
  *out = buffer;
  bool sequential;
  {
    std::lock_guard<std::mutex> lock(aheadMutex_);
    sequential = lastReadEnd_ == offset;
    lastReadEnd_ = offset + static_cast<uint64_t>(n);
  }
  if (readsAhead && sequential && static_cast<size_t>(n) == size) StartAhead(offset + size, size);
  return n;
}

template <typename Transfer>
WinError BlockFileIo::InPieces(uint64_t length, Transfer&& transfer) {
  uint64_t pieceMin = backend_->ParallelPieceBytes();
  unsigned helpers = pieces_.Helpers();
  if (pieceMin == 0 || helpers == 0 || length < 2 * pieceMin) return transfer(0, length);
  uint64_t count = std::min<uint64_t>(helpers + 1, length / pieceMin);
  uint64_t piece = (length / count + sectorSize_ - 1) / sectorSize_ * sectorSize_;
  count = (length + piece - 1) / piece;
  std::atomic<WinError> failure{ERROR_SUCCESS};
  pieces_.Run(static_cast<size_t>(count), [&](size_t i) {
    uint64_t at = i * piece;
    WinError err = transfer(at, std::min(piece, length - at));
    WinError none = ERROR_SUCCESS;
    if (err != ERROR_SUCCESS) failure.compare_exchange_strong(none, err);
  });
  return failure.load();
}

WinError BlockFileIo::ReadSpan(uint64_t offset, uint8_t* out, uint64_t length) {
  return InPieces(length, [&](uint64_t at, uint64_t n) {
    return backend_->ReadSectors(offset + at, out + at, static_cast<uint32_t>(n));
  });
}

WinError BlockFileIo::WriteSpan(uint64_t offset, const uint8_t* in, uint64_t length) {
  return InPieces(length, [&](uint64_t at, uint64_t n) {
    return backend_->WriteSectors(offset + at, in + at, static_cast<uint32_t>(n));
  });
}

ssize_t BlockFileIo::Read(uint64_t pos, void* buffer, size_t size) {
  uint64_t total = backend_->SizeBytes();
  if (pos >= total || size == 0) return 0;
  size = static_cast<size_t>(std::min<uint64_t>({size, total - pos, kMaxRequestBytes * 16ull}));
  auto* out = static_cast<uint8_t*>(buffer);
  const uint64_t ss = sectorSize_, lo = pos, hi = pos + size;
  const uint64_t first = lo / ss * ss, end = (hi + ss - 1) / ss * ss;
  RangeHold hold(this, first / ss, end / ss, false);
  if (first == lo && end == hi) {
    if (WinError err = ReadSpan(lo, out, size)) return -ErrnoOf(err);
    return static_cast<ssize_t>(size);
  }
  if (end - first <= kBounceLimit) {
    std::vector<uint8_t> bounce(end - first);
    if (WinError err = ReadSpan(first, bounce.data(), bounce.size())) return -ErrnoOf(err);
    std::memcpy(out, bounce.data() + (lo - first), size);
    return static_cast<ssize_t>(size);
  }
  // Long and unaligned: the partial first and last sectors through a bounce sector, the whole
  // sectors between them straight into the caller's buffer.
  const uint64_t midFirst = (lo + ss - 1) / ss * ss, midEnd = hi / ss * ss;
  std::vector<uint8_t> sector(ss);
  if (lo != midFirst) {
    if (WinError err = ReadSpan(first, sector.data(), ss)) return -ErrnoOf(err);
    std::memcpy(out, sector.data() + (lo - first), midFirst - lo);
  }
  if (midEnd > midFirst)
    if (WinError err = ReadSpan(midFirst, out + (midFirst - lo), midEnd - midFirst)) return -ErrnoOf(err);
  if (hi != midEnd) {
    if (WinError err = ReadSpan(midEnd, sector.data(), ss)) return -ErrnoOf(err);
    std::memcpy(out + (midEnd - lo), sector.data(), hi - midEnd);
  }
  return static_cast<ssize_t>(size);
}

ssize_t BlockFileIo::Write(uint64_t pos, const void* buffer, size_t size) {
  if (backend_->ReadOnly()) return -EROFS;
  uint64_t total = backend_->SizeBytes();
  if (size == 0) return 0;
  if (pos >= total) return -ENOSPC;
  size = static_cast<size_t>(std::min<uint64_t>({size, total - pos, kMaxRequestBytes * 16ull}));
  const auto* in = static_cast<const uint8_t*>(buffer);
  const uint64_t ss = sectorSize_, lo = pos, hi = pos + size;
  const uint64_t first = lo / ss * ss, end = (hi + ss - 1) / ss * ss;
  RangeHold hold(this, first / ss, end / ss, true);
  // Counted from the moment its sectors are held until it returns: spans read ahead meanwhile
  // are void.
  struct WriteUnderWay {
    BlockFileIo* io;
    explicit WriteUnderWay(BlockFileIo* i) : io(i) { io->writesStarted_.fetch_add(1); }
    ~WriteUnderWay() { io->writesDone_.fetch_add(1); }
  } underWay(this);
  if (first == lo && end == hi) {
    if (WinError err = WriteSpan(lo, in, size)) return -ErrnoOf(err);
    return static_cast<ssize_t>(size);
  }
  // A partial first or last sector: read it, lay the new bytes over it, write it back. Short
  // spans go in one write through a bounce buffer.
  const uint64_t midFirst = (lo + ss - 1) / ss * ss, midEnd = hi / ss * ss;
  const bool partialHead = lo != first, partialTail = hi != end;
  const bool oneSector = end - first == ss;
  if (end - first <= kBounceLimit) {
    std::vector<uint8_t> bounce(end - first);
    if (partialHead || oneSector)
      if (WinError err = backend_->ReadSectors(first, bounce.data(), static_cast<uint32_t>(ss))) return -ErrnoOf(err);
    if (partialTail && !oneSector)
      if (WinError err = backend_->ReadSectors(end - ss, bounce.data() + bounce.size() - ss, static_cast<uint32_t>(ss)))
        return -ErrnoOf(err);
    std::memcpy(bounce.data() + (lo - first), in, size);
    if (WinError err = WriteSpan(first, bounce.data(), bounce.size())) return -ErrnoOf(err);
    return static_cast<ssize_t>(size);
  }
  std::vector<uint8_t> sector(ss);
  if (partialHead) {
    if (WinError err = backend_->ReadSectors(first, sector.data(), static_cast<uint32_t>(ss))) return -ErrnoOf(err);
    std::memcpy(sector.data() + (lo - first), in, midFirst - lo);
    if (WinError err = backend_->WriteSectors(first, sector.data(), static_cast<uint32_t>(ss))) return -ErrnoOf(err);
  }
  if (midEnd > midFirst)
    if (WinError err = WriteSpan(midFirst, in + (midFirst - lo), midEnd - midFirst)) return -ErrnoOf(err);
  if (partialTail) {
    if (WinError err = backend_->ReadSectors(midEnd, sector.data(), static_cast<uint32_t>(ss))) return -ErrnoOf(err);
    std::memcpy(sector.data(), in + (midEnd - lo), hi - midEnd);
    if (WinError err = backend_->WriteSectors(midEnd, sector.data(), static_cast<uint32_t>(ss))) return -ErrnoOf(err);
  }
  return static_cast<ssize_t>(size);
}

// ---- the FUSE file system ----------------------------------------------------------------------

namespace {

constexpr const char* kFilePath = "/volume";
// Worker threads of the loop: at most this many requests are served at once, and this many
// threads wait for work between bursts instead of being made anew.
constexpr unsigned kMaxLoopThreads = 8;
constexpr unsigned kIdleLoopThreads = 4;
constexpr double kAttributesKeptSeconds = 24 * 3600;

FuseBlockFile* Served() { return static_cast<FuseBlockFile*>(fuse_get_context()->private_data); }
BlockFileIo* Io() { return Served()->Io(); }
SectorBackend* Backend() { return Io()->Backend(); }
bool KernelPages() { return Served()->Cache() == BlockFileCache::kKernelPages; }

void* OpInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  const bool cached = KernelPages();
  cfg->direct_io = cached ? 0 : 1;
  cfg->kernel_cache = cached ? 1 : 0;
  // The one file's name, size and mode never change while it is mounted: the kernel may keep
  // them. With the page cache written back, the kernel checks the attributes before every write
  // (for the size and the mode); with a zero timeout each check was a request of its own, a round
  // trip per write of the file system driver above, more than the writes themselves cost.
  cfg->entry_timeout = kAttributesKeptSeconds;
  cfg->attr_timeout = kAttributesKeptSeconds;
  cfg->negative_timeout = 0;
  // Large requests (libfuse tells the kernel the matching page count: written-back pages go out
  // in runs of up to that size too), and the pieces of one large asynchronous direct transfer (a
  // loop device's, say) sent side by side.
  conn->max_write = kMaxRequestBytes;
  if (conn->capable & FUSE_CAP_ASYNC_DIO) conn->want |= FUSE_CAP_ASYNC_DIO;
  // Writes end in the page cache; the kernel writes the dirty pages back (on fsync, on the last
  // close, under memory pressure and after the usual writeback delay).
  if (cached && (conn->capable & FUSE_CAP_WRITEBACK_CACHE)) conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  return fuse_get_context()->private_data;
}

int OpGetattr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = getuid();
  st->st_gid = getgid();
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kFilePath) == 0) {
    SectorBackend* b = Backend();
    st->st_mode = S_IFREG | (b->ReadOnly() ? 0400 : 0600);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(b->SizeBytes());
    st->st_blksize = static_cast<blksize_t>(std::max<uint32_t>(b->SectorSize(), 4096));
    st->st_blocks = static_cast<blkcnt_t>(b->SizeBytes() / 512);
    return 0;
  }
  return -ENOENT;
}

int OpReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, kBlockFileName, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int OpOpen(const char* path, struct fuse_file_info* fi) {
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY && Backend()->ReadOnly()) return -EROFS;
  if (Served()->CachesOpens()) {
    // Only this file writes the backend: what the cache holds stays good from one open to the next.
    fi->direct_io = 0;
    fi->keep_cache = 1;
    return 0;
  }
  fi->direct_io = 1;
  fi->keep_cache = 0;
#if FUSE_VERSION >= FUSE_MAKE_VERSION(3, 15)
  // Writes need no lock on the file in the kernel: the block file orders overlapping ones itself.
  fi->parallel_direct_writes = 1;
#endif
  return 0;
}

// The data goes out in a buffer of the block file's own, which libfuse frees after the reply: a
// span read ahead is handed on as it is, without a copy.
int OpReadBuf(const char* path, struct fuse_bufvec** bufp, size_t size, off_t offset, struct fuse_file_info*) {
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  if (offset < 0) return -EINVAL;
  auto* vec = static_cast<struct fuse_bufvec*>(std::malloc(sizeof(struct fuse_bufvec)));
  if (!vec) return -ENOMEM;
  if (BlockFilePrefetcher* prefetcher = Served()->Prefetcher(); prefetcher && Served()->CachesOpens())
    prefetcher->Noticed(static_cast<uint64_t>(offset), size, fuse_get_context()->pid);
  uint8_t* data = nullptr;
  ssize_t n = Io()->ReadAllocated(static_cast<uint64_t>(offset), size, &data);
  if (n < 0) {
    std::free(vec);
    return static_cast<int>(n);
  }
  *vec = FUSE_BUFVEC_INIT(static_cast<size_t>(n));
  vec->buf[0].mem = data;
  *bufp = vec;
  return 0;
}

int OpWrite(const char* path, const char* in, size_t size, off_t offset, struct fuse_file_info*) {
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  if (offset < 0) return -EINVAL;
  return static_cast<int>(Io()->Write(static_cast<uint64_t>(offset), in, size));
}

int OpTruncate(const char* path, off_t size, struct fuse_file_info*) {
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  // The file is the volume: its size is fixed. Asking for that very size is harmless.
  return static_cast<uint64_t>(size) == Backend()->SizeBytes() ? 0 : -EPERM;
}

int OpFsync(const char* path, int, struct fuse_file_info*) {
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  WinError err = Backend()->Flush();
  return err ? -ErrnoOf(err) : 0;
}

int OpFlush(const char* path, struct fuse_file_info*) {
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  return 0;
}

int OpUtimens(const char* path, const struct timespec*, struct fuse_file_info*) {
  return std::strcmp(path, kFilePath) == 0 || std::strcmp(path, "/") == 0 ? 0 : -ENOENT;
}

const struct fuse_operations* Operations() {
  static const struct fuse_operations ops = [] {
    struct fuse_operations o {};
    o.init = OpInit;
    o.getattr = OpGetattr;
    o.readdir = OpReaddir;
    o.open = OpOpen;
    o.read_buf = OpReadBuf;
    o.write = OpWrite;
    o.truncate = OpTruncate;
    o.fsync = OpFsync;
    o.flush = OpFlush;
    o.utimens = OpUtimens;
    return o;
  }();
  return &ops;
}

}  // namespace

bool FuseAvailable(std::string* why) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    return false;
  }
  ::close(fd);
  if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0 && access("/bin/fusermount3", X_OK) != 0) {
    if (why) *why = "not root and no fusermount3";
    return false;
  }
  return true;
}

WinError FuseBlockFile::Mount(const std::filesystem::path& folder, std::unique_ptr<SectorBackend> backend,
                              std::unique_ptr<FuseBlockFile>* out, BlockFileCache cache) {
  if (!backend) return ERROR_INVALID_PARAMETER;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return WinErrorFromErrno(ec.value());
  std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec) return WinErrorFromErrno(ec.value());
  if (IsMountPoint(canonical)) return ERROR_BUSY;

  std::unique_ptr<FuseBlockFile> file(new FuseBlockFile);
  file->folder_ = canonical;
  file->backend_ = std::move(backend);
  file->io_ = std::make_unique<BlockFileIo>(file->backend_.get());
  file->cache_ = cache;
  // The file is the raw volume: only the user who mounted it (the file system driver runs as that
  // user too) may open it, and the kernel checks its mode.
  std::string options = "fsname=kelvara-blockfile,subtype=kelvara,default_permissions";
  const char* argv[] = {"kelvara-blockfile", "-o", options.c_str()};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  file->fuse_ = fuse_new(&args, Operations(), sizeof(struct fuse_operations), file.get());
  fuse_opt_free_args(&args);
  if (!file->fuse_) return ERROR_GEN_FAILURE;
  if (fuse_mount(file->fuse_, canonical.c_str()) != 0) {
    fuse_destroy(file->fuse_);
    file->fuse_ = nullptr;
    return ERROR_ACCESS_DENIED;
  }
  file->mounted_ = true;
  if (cache == BlockFileCache::kKernelPages)
    file->prefetcher_ = std::make_unique<BlockFilePrefetcher>(file->FilePath(), file->backend_->SizeBytes());
  *out = std::move(file);
  return ERROR_SUCCESS;
}

WinError FuseBlockFile::Serve() {
  if (!fuse_) return ERROR_INVALID_HANDLE;
  int rc = Loop();
  // Stopped on purpose counts as a normal end: libfuse answers the number of the termination
  // signal that stopped the loop.
  bool stopped = rc > 0 || rc == -EINTR;
  FinishSession();
  return rc == 0 || stopped ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

void FuseBlockFile::StopOnTerminationSignals() {
  if (fuse_ && !signalHandlers_) signalHandlers_ = fuse_set_signal_handlers(fuse_get_session(fuse_)) == 0;
}

void FuseBlockFile::ServeInBackground() {
  if (!fuse_ || thread_.joinable()) return;
  thread_ = std::thread([this] { Loop(); });
}

int FuseBlockFile::Loop() {
  // A backend whose large requests are cut into pieces that run side by side has its requests
  // served by one loop thread that stays on a warm core. With several loop threads the kernel
  // hands each request to the one that has waited longest, on a core gone idle, and a sequential
  // reader pays for that on every request (measured: 1 MiB reads of an AES volume ~0.3x against
  // ~0.5x the raw image's speed). A backend that keeps requests whole gains from several of them
  // in flight instead.
  if (io_->Backend()->ParallelPieceBytes() != 0) return fuse_loop(fuse_);
  // Each worker thread reads requests from its own clone of the device (no contention on one
  // queue); libfuse goes on without clones where the kernel refuses them.
  struct fuse_loop_config* config = fuse_loop_cfg_create();
  if (!config) return fuse_loop(fuse_);
  fuse_loop_cfg_set_clone_fd(config, 1);
  fuse_loop_cfg_set_max_threads(config, kMaxLoopThreads);
  fuse_loop_cfg_set_idle_threads(config, kIdleLoopThreads);
  int rc = fuse_loop_mt(fuse_, config);
  fuse_loop_cfg_destroy(config);
  return rc;
}

void FuseBlockFile::DropKernelCache() {
  // Not looked up by the kernel yet (-ENOENT): then nothing of it is cached either.
  if (!fuse_ || cache_ != BlockFileCache::kKernelPages) return;
  if (prefetcher_) prefetcher_->Forget();
  fuse_invalidate_path(fuse_, kFilePath);
}

void FuseBlockFile::SetSideWriter(std::function<bool()> active) {
  std::lock_guard<std::mutex> lock(sideWriterMutex_);
  sideWriter_ = std::move(active);
}

bool FuseBlockFile::CachesOpens() {
  if (cache_ != BlockFileCache::kKernelPages) return false;
  std::lock_guard<std::mutex> lock(sideWriterMutex_);
  return !sideWriter_ || !sideWriter_();
}

void FuseBlockFile::FinishSession() {
  if (!fuse_) return;
  // The loop also ends when a signal stopped it; the mount is then still there. After our own
  // unmount libfuse finds its connection gone and only releases what it holds (the mount path).
  fuse_unmount(fuse_);
  if (signalHandlers_) fuse_remove_signal_handlers(fuse_get_session(fuse_));
  signalHandlers_ = false;
  mounted_ = false;
  fuse_destroy(fuse_);
  fuse_ = nullptr;
  // After the connection is gone: a prefetch that was opening the file meanwhile gets its error.
  if (prefetcher_) prefetcher_->Stop();
  backend_->Flush();
}

WinError FuseBlockFile::Unmount() {
  if (!fuse_) return ERROR_SUCCESS;
  if (mounted_) {
    if (prefetcher_) prefetcher_->Stop();
    // Not libfuse's own unmount: that one detaches lazily, and a file still in use must keep the
    // mount (and report busy) instead.
    WinError err = UnmountFolder(folder_, false);
    if (err && err != ERROR_NOT_READY) {
      if (prefetcher_) prefetcher_->Start();
      return err;
    }
    mounted_ = false;
  }
  if (thread_.joinable()) thread_.join();
  FinishSession();
  return ERROR_SUCCESS;
}

FuseBlockFile::~FuseBlockFile() {
  if (Unmount() == ERROR_BUSY) {
    // Going away while in use: detach, so that no dead mount is left behind.
    UnmountFolder(folder_, true);
    mounted_ = false;
    if (thread_.joinable()) thread_.join();
    FinishSession();
  }
}

}  // namespace kelvara
