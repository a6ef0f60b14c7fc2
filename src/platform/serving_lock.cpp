// Serving locks: flock on a file in the machine root's run folder.
#include "platform/serving_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kelvara {

WinError ServingLock::Acquire(const std::filesystem::path& file) {
  // An object holds one lock at most, so an earlier one is given up first, even if the new attempt
  // then fails.
  Release();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return LastWinError();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // The error is taken before close, which may overwrite errno.
    WinError err = errno == EWOULDBLOCK ? ERROR_BUSY : LastWinError();
    ::close(fd);
    return err;
  }
  fd_ = fd;
  return ERROR_SUCCESS;
}

void ServingLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  // Makes a second call harmless, such as the destructor's after an explicit Release.
  fd_ = -1;
}

bool WaitForServingLock(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool free = false;
  for (;;) {
    // A shared lock is refused while a server holds its exclusive one, yet several waiters can get
    // it together. The deadline is checked after the attempt, so a timeout of 0 still tries once.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      ::flock(fd, LOCK_UN);
      free = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  return free;
}

}  // namespace kelvara
