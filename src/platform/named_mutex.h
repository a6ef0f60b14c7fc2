// Named mutexes across processes ("Global\NORVEXS-KELVARA_RUNNING"): a lock file named after
// the mutex in the machine root's run folder, held with flock for as long as the handle lives.
// The holder is the one owner; a second process (or a second handle in this one) finds it held.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win_error.h"

namespace kelvara {

class NamedMutex {
 public:
  // Creates the mutex and owns it. ERROR_ALREADY_EXISTS when another handle holds it,
  // ERROR_INVALID_NAME for an empty or over-long name, other codes when the lock file fails.
  static WinError Create(std::string_view name, std::unique_ptr<NamedMutex>* out);
  // The lock file that stands for the mutex (run folder + "mutex/" + the escaped name).
  static std::filesystem::path LockFilePath(std::string_view name);

  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Closes the handle so that another process can create the mutex; idempotent.
  void Close();
  // Takes the mutex again after Close (false when another handle got it meanwhile).
  bool Reopen();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Name() const { return name_; }

 private:
  NamedMutex(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  std::string name_;
  int fd_;
};

}  // namespace kelvara
