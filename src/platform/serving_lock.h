// A file system served in user space is complete only once its server has written everything it
// holds, which happens after the unmount returns. The server holds an exclusive lock on a file
// while it serves and lets go when the volume is closed; whoever unmounted waits for the lock.
// Locks of open files (flock) go away with the process, so a server that dies never blocks.
#pragma once
#include <chrono>
#include <filesystem>

#include "platform/win_error.h"

namespace kelvara {

class ServingLock {
 public:
  ServingLock() = default;
  ~ServingLock() { Release(); }
  ServingLock(const ServingLock&) = delete;
  ServingLock& operator=(const ServingLock&) = delete;
  // Creates the file (mode 0600) and takes the lock; ERROR_BUSY while someone else serves with it.
  WinError Acquire(const std::filesystem::path& file);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Waits until nobody holds the lock of `file` (true), or `timeout` has passed (false). A missing
// file counts as free.
bool WaitForServingLock(const std::filesystem::path& file, std::chrono::milliseconds timeout);

}  // namespace kelvara
