#include "platform/machine_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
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

bool MachineRoot::EnsureLayout() const {
  std::error_code ec;
  for (const auto& dir : {root_, WindowsDir(), SystemDir(), DriversDir(), DisksDir(), DrivesDir(), TempDir(),
                          root_ / "opt"}) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
  }
  std::filesystem::create_directories(DeviceSocketDir(), ec);
  if (ec) return false;
  ::chmod(RunDir().c_str(), 0700);
  ::chmod(DeviceSocketDir().c_str(), 0700);
  return true;
}

}  // namespace kelvara
