// The emulated machine: every folder of its state lives under one root (KELVARA_ROOT).
#pragma once
#include <filesystem>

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

  // Creates the folders above (mode 0755, the run folder 0700). Returns false on failure.
  bool EnsureLayout() const;

 private:
  std::filesystem::path root_;
  bool isDefaultSystemRoot_ = false;
};

}  // namespace kelvara
