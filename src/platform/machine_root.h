// The emulated machine: every folder of its state lives under one root (KELVARA_ROOT).
#pragma once
#include <filesystem>
#include <string>

#include "platform/win_error.h"

namespace kelvara {

class MachineRoot {
 public:
  explicit MachineRoot(std::filesystem::path root);

  // KELVARA_ROOT when set, else /var/lib/kelvara for root and $XDG_DATA_HOME/kelvara
  // (~/.local/share/kelvara) for other users. Read afresh on every call.
  static MachineRoot Current();

  const std::filesystem::path& Path() const { return root_; }
  std::filesystem::path RegistryFile() const { return root_ / "registry.db"; }
  std::filesystem::path MachineKeyFile() const { return root_ / "machine.key"; }
  std::filesystem::path WindowsDir() const { return root_ / "windows"; }
  // C:\Windows\System32 and its drivers folder.
  std::filesystem::path SystemDir() const { return WindowsDir() / "system32"; }
  std::filesystem::path DriversDir() const { return SystemDir() / "drivers"; }
  // Program files: <root>/opt for users, /opt for root unless the root is not the default one.
  std::filesystem::path ProgramFilesDir() const;
  std::filesystem::path DisksDir() const { return root_ / "disks"; }
  std::filesystem::path DrivesDir() const { return root_ / "drives"; }
  std::filesystem::path DriveMountPoint(char letter) const;
  std::filesystem::path RunDir() const { return root_ / "run"; }
  std::filesystem::path DeviceSocketDir() const { return RunDir() / "device"; }
  std::filesystem::path TempDir() const { return root_ / "temp"; }
  // The working folder: the temporary folder + "Norvault". The program runs from it and loads
  // the driver-control libraries from it.
  std::filesystem::path WorkingDir() const { return TempDir() / "Norvault"; }
  // Creates the working folder 0700 when missing. A folder that is a symbolic link, is not owned
  // by this process's user or may be written by others (or sits in a folder others may swap it
  // in) is refused with ERROR_ACCESS_DENIED and *detail says why: nothing is loaded from it.
  WinError PrepareWorkingDir(std::string* detail = nullptr) const;

  // Creates the folders above, each 0700 (their files are the machine's own: 0600). Returns
  // false on failure, or when the root may be written by others (CheckPrivate).
  bool EnsureLayout() const;
  // ERROR_ACCESS_DENIED when the root folder may be written by its group or by others: anyone
  // could then replace its settings, disks or sockets. Success when it does not exist yet.
  WinError CheckPrivate() const;

 private:
  std::filesystem::path root_;
  bool isDefaultSystemRoot_ = false;
};

}  // namespace kelvara
