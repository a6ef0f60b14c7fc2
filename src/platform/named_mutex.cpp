/*
 * Ownership rests on an flock of a freshly opened file: Create takes it without waiting, Close
 * drops it, and Reopen runs Create again under the stored name. The lock belongs to the open file
 * and not the process, so a second Create here conflicts too.
 */
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/machine_root.h"
#include "platform/object_name.h"

namespace kelvara {

namespace {
constexpr size_t kMaxNameLength = 260;  // MAX_PATH, as for kernel object names
}  // namespace

std::filesystem::path NamedMutex::LockFilePath(std::string_view name) {
  return MachineRoot::Current().RunDir() / "mutex" / (EscapeObjectName(name) + ".lock");
}

WinError NamedMutex::Create(std::string_view name, std::unique_ptr<NamedMutex>* out) {
  out->reset();
  if (name.empty() || name.size() > kMaxNameLength) return ERROR_INVALID_NAME;
  std::filesystem::path path = LockFilePath(name);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return WinErrorFromErrno(ec.value());
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and holding the
  // lock after Close.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return LastWinError();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : WinErrorFromErrno(err);
  }
  out->reset(new NamedMutex(std::string(name), fd));
  return ERROR_SUCCESS;
}

NamedMutex::~NamedMutex() { Close(); }

void NamedMutex::Close() {
  if (fd_ < 0) return;
  ::close(fd_);  // drops the flock; the file stays so that its name is stable
  fd_ = -1;
}

bool NamedMutex::Reopen() {
  if (fd_ >= 0) return true;
  std::unique_ptr<NamedMutex> again;
  if (Create(name_, &again) != ERROR_SUCCESS) return false;
  fd_ = again->fd_;
  // Ownership has moved to this object; otherwise the temporary's destructor would close the
  // descriptor.
  again->fd_ = -1;
  return true;
}

}  // namespace kelvara
