#include "platform/machine_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kelvara {

namespace {
constexpr const char* kSystemRoot = "/var/lib/kelvara";

std::filesystem::path DefaultRoot() {
  if (geteuid() == 0) return kSystemRoot;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::filesystem::path(xdg) / "kelvara";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / ".local/share/kelvara";
}
}  // namespace

MachineRoot::MachineRoot(std::filesystem::path root)
    : root_(std::move(root)), isDefaultSystemRoot_(root_ == kSystemRoot) {}

MachineRoot MachineRoot::Current() {
  const char* env = std::getenv("KELVARA_ROOT");
  if (env && *env) return MachineRoot(std::filesystem::absolute(env));
  return MachineRoot(DefaultRoot());
}

std::filesystem::path MachineRoot::ProgramFilesDir() const {
  // Only the real system root installs into /opt; every other root (tests, users) keeps its own.
  if (isDefaultSystemRoot_ && geteuid() == 0) return "/opt";
  return root_ / "opt";
}

std::filesystem::path MachineRoot::DriveMountPoint(char letter) const {
  return DrivesDir() / std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
}

WinError MachineRoot::CheckPrivate() const {
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0) return errno == ENOENT ? ERROR_SUCCESS : LastWinError();
  return (st.st_mode & (S_IWGRP | S_IWOTH)) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

bool MachineRoot::EnsureLayout() const {
  if (CheckPrivate() != ERROR_SUCCESS) return false;
  std::error_code ec;
  for (const auto& dir : {root_, WindowsDir(), SystemDir(), DriversDir(), DisksDir(), DrivesDir(), TempDir(),
                          root_ / "opt", RunDir(), DeviceSocketDir()}) {
    if (::mkdir(dir.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return false;
    }
    ::chmod(dir.c_str(), 0700);
  }
  return true;
}

}  // namespace kelvara

namespace kelvara {

namespace {
// Why a folder may not hold what this process loads, or "" when it may. Its parent is held to the
// same rule, except that a sticky parent (like /tmp) may be shared: nobody else can move an entry
// out of it.
std::string UnsafeFolder(const std::filesystem::path& folder, bool isParent) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return folder.string() + " cannot be examined";
  if (S_ISLNK(st.st_mode)) return folder.string() + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
  uid_t me = ::geteuid();
  if (st.st_uid != me && !(isParent && st.st_uid == 0))
    return folder.string() + " is owned by uid " + std::to_string(st.st_uid) + ", not " + std::to_string(me);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(isParent && (st.st_mode & S_ISVTX)))
    return folder.string() + " may be written by other users";
  return {};
}
}  // namespace

WinError MachineRoot::PrepareWorkingDir(std::string* detail) const {
  std::error_code ec;
  std::filesystem::create_directories(TempDir(), ec);
  const std::filesystem::path folder = WorkingDir();
  std::string why = UnsafeFolder(TempDir(), true);
  if (why.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    WinError err = LastWinError();
    if (detail) *detail = "cannot create " + folder.string();
    return err;
  }
  if (why.empty()) why = UnsafeFolder(folder, false);
  if (!why.empty()) {
    if (detail) *detail = why;
    return ERROR_ACCESS_DENIED;
  }
  // Ours and closed to writers, but perhaps readable: the libraries need nobody else.
  ::chmod(folder.c_str(), 0700);
  return ERROR_SUCCESS;
}

}  // namespace kelvara
