#include "platform/block_file_prefetch.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace kelvara {
namespace {

// Two threads share the cost of adding the pages (measured on an NTFS letter read on 4 cores:
// four gained nothing over two).
constexpr unsigned kPrefetchThreads = 2;
// The kernel fills at most its read-ahead window (128 KiB) per readahead call, as one request.
constexpr uint64_t kCallBytes = 128ull << 10;

}  // namespace

BlockFilePrefetcher::BlockFilePrefetcher(std::filesystem::path file, uint64_t fileSize)
    : file_(std::move(file)), fileSize_(fileSize) {
  Start();
}

BlockFilePrefetcher::~BlockFilePrefetcher() { Stop(); }

void BlockFilePrefetcher::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!threads_.empty()) return;
  stopping_ = false;
  runEnd_ = UINT64_MAX;
  filledEnd_ = wantedEnd_ = 0;
  ownThreads_.clear();
  for (unsigned i = 0; i < kPrefetchThreads; ++i) threads_.emplace_back([this] { Work(); });
}

void BlockFilePrefetcher::Stop() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    ended.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : ended) t.join();
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = std::exchange(fd_, -1);
  }
  if (fd >= 0) ::close(fd);
}

void BlockFilePrefetcher::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  runEnd_ = UINT64_MAX;
  wantedEnd_ = filledEnd_;
}

bool BlockFilePrefetcher::OwnThread(pid_t tid) const {
  return std::find(ownThreads_.begin(), ownThreads_.end(), tid) != ownThreads_.end();
}

void BlockFilePrefetcher::Noticed(uint64_t offset, uint64_t size, pid_t requester) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || OwnThread(requester)) return;
  // The reader goes on where its last request ended, or somewhere in what was filled for it, up to
  // where the filling ended: the cache may have lost a page there (the reader's own read-ahead can
  // take pages first, so that the filling passes them by, and then drop them unread while the
  // filling's requests congest the file), and the reader's request for it is still the same run.
  const bool sequential = offset == runEnd_ || (filledEnd_ > runEnd_ && offset >= runEnd_ && offset <= filledEnd_);
  if (!sequential) runStart_ = offset;
  runEnd_ = offset + size;
  if (!sequential || size < kStreamRequestBytes) return;
  // A short run (a small file) costs little ahead of it; a long one soon has the most ahead.
  const uint64_t ahead = std::min(kMaxAheadBytes, 2 * (runEnd_ - runStart_));
  if (filledEnd_ < runEnd_ || filledEnd_ > runEnd_ + kMaxAheadBytes) filledEnd_ = runEnd_;
  wantedEnd_ = std::min(fileSize_, runEnd_ + ahead);
  if (filledEnd_ < wantedEnd_) wake_.notify_all();
}

// Opening the file is a request to the thread that also serves the reader's requests, which come
// through Noticed and its lock: it is never opened with the lock held.
void BlockFilePrefetcher::Work() {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::unique_lock<std::mutex> lock(mutex_);
  ownThreads_.push_back(self);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || filledEnd_ < wantedEnd_; });
    if (stopping_) return;
    const uint64_t start = filledEnd_;
    const uint64_t end = std::min(wantedEnd_, start + kStepBytes);
    filledEnd_ = end;
    if (fd_ < 0) {
      lock.unlock();
      const int opened = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      lock.lock();
      if (fd_ < 0) {
        fd_ = opened;
      } else if (opened >= 0) {
        lock.unlock();
        ::close(opened);
        lock.lock();
      }
      if (fd_ < 0 || stopping_) {
        wantedEnd_ = filledEnd_;  // nothing more for this run
        continue;
      }
    }
    const int fd = fd_;  // closed only by Stop, after this thread has ended
    lock.unlock();
    // The kernel adds the pages to the cache here, on this thread, and sends their requests
    // without waiting for the answers.
    for (uint64_t at = start; at < end; at += kCallBytes)
      ::readahead(fd, static_cast<off64_t>(at), static_cast<size_t>(std::min(kCallBytes, end - at)));
    lock.lock();
  }
}

}  // namespace kelvara
