// A file descriptor owned by one object: closed when the object goes, or earlier by Close, which
// reports what the close said (a delayed write failure shows there).
#pragma once
#include <unistd.h>

#include <cerrno>

namespace kelvara {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes now; the errno of a failed close, or 0.
  int Close() {
    int err = fd_ >= 0 && ::close(fd_) != 0 ? errno : 0;
    fd_ = -1;
    return err;
  }

 private:
  int fd_;
};

}  // namespace kelvara
