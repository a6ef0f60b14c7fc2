// Fills the kernel's page cache of a block file ahead of a sequential reader, on threads of its
// own. A file system driver that reads the block file (ntfs-3g) otherwise pays for every page the
// kernel adds to the cache in its own thread, between its reads; with the pages already there its
// reads are copies. The prefetcher follows the reader through the requests the block file gets
// for it: a sequential run of them has the file ahead of it read into the cache, through a
// descriptor of the prefetcher's own (whose requests it knows by their thread and ignores). How
// far ahead grows with the run, as the kernel's own read-ahead does.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvara {

class BlockFilePrefetcher {
 public:
  // Starts the threads; the file is opened at the first run worth following.
  BlockFilePrefetcher(std::filesystem::path file, uint64_t fileSize);
  ~BlockFilePrefetcher();
  BlockFilePrefetcher(const BlockFilePrefetcher&) = delete;
  BlockFilePrefetcher& operator=(const BlockFilePrefetcher&) = delete;

  // A read request of the block file, [offset, offset + size), from thread `requester`. Called by
  // the thread that serves the request; returns at once.
  void Noticed(uint64_t offset, uint64_t size, pid_t requester);
  // Forgets the run it follows: nothing more is filled for it. For a cache being dropped because
  // the backend changes besides the file.
  void Forget();
  // Ends the prefetching and closes the prefetcher's descriptor, which would keep the mount busy.
  // Needs the file served meanwhile (a prefetch under way may be opening it).
  void Stop();
  // Starts again after Stop (an unmount that found the file busy).
  void Start();

  // Requests smaller than this are not a run worth following.
  static constexpr uint64_t kStreamRequestBytes = 64ull << 10;
  // Twice the run so far is filled ahead of the reader, up to this much: at most this much is
  // read in vain past the end of a run. (Reading a 256 MiB file on NTFS, 4 cores: 32 MiB kept
  // 0.40-0.47x of the plain read, 64 MiB and 128 MiB alike 0.47-0.52x.)
  static constexpr uint64_t kMaxAheadBytes = 64ull << 20;
  // One thread's share at a time.
  static constexpr uint64_t kStepBytes = 1ull << 20;

 private:
  void Work();
  bool OwnThread(pid_t tid) const;

  const std::filesystem::path file_;
  const uint64_t fileSize_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  uint64_t runStart_ = 0;            // where the reader's sequential run began
  uint64_t runEnd_ = UINT64_MAX;     // and where its last request ended
  uint64_t filledEnd_ = 0;           // the cache is filled (or being filled) up to here
  uint64_t wantedEnd_ = 0;           // and should be up to here
  int fd_ = -1;
  std::vector<pid_t> ownThreads_;
  std::vector<std::thread> threads_;
};

}  // namespace kelvara
