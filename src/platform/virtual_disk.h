// Virtual disks: an image file <root>/disks/disk<N>.img with its description disk<N>.json
// beside it. They are physical drives like any other (the embedded default and the test fixture).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine_root.h"
#include "platform/physical_drive.h"

namespace kelvara {

struct VirtualDiskSpec {
  uint64_t sizeBytes = 0;
  uint32_t bytesPerSector = 512;
  uint32_t busType = kBusUsb;
  std::string vendor = "Kelvara";
  std::string product = "Virtual Disk";
  // Removable media (the storage descriptor's RMB bit): such disks take no part in the disk map,
  // so USB hard disks and the default disk report fixed media.
  bool removable = false;
  bool offline = false;
  bool readOnly = false;
  bool attached = true;  // a detached disk is not a physical drive until attached again
};

inline constexpr uint64_t kMinVirtualDiskSize = 1ull << 20;
inline constexpr uint64_t kMaxVirtualDiskSize = 1ull << 43;  // 8 TiB

class VirtualDisks {
 public:
  explicit VirtualDisks(MachineRoot root) : root_(std::move(root)) {}

  std::filesystem::path ImagePath(uint32_t number) const;
  std::filesystem::path SidecarPath(uint32_t number) const;

  // Creates a sparse image and its description atomically. number < 0 takes the lowest free one.
  // ERROR_INVALID_PARAMETER for a bad size (1 MiB..8 TiB, whole sectors) or sector size (512 or
  // 4096); ERROR_ALREADY_EXISTS when the number is taken.
  WinError Create(const VirtualDiskSpec& spec, int number, uint32_t* created);
  // ERROR_FILE_NOT_FOUND when there is no such disk, ERROR_INVALID_DATA for a description that
  // cannot be read (message in *why when given).
  WinError Load(uint32_t number, VirtualDiskSpec* spec, std::string* why = nullptr) const;
  WinError SetAttached(uint32_t number, bool attached);
  WinError Save(uint32_t number, const VirtualDiskSpec& spec);
  // Every disk number with an image or a description, attached or not.
  std::vector<uint32_t> Numbers() const;

  // First start of a machine root: one 1 GiB virtual USB disk, made only once per root.
  WinError EnsureDefaultDisk();

 private:
  MachineRoot root_;
};

// A description's text (the JSON of disk<N>.json) as a spec without its size, which the image's
// length gives. ERROR_INVALID_DATA for text that is not such a description (why says what is
// wrong, when given).
WinError ParseVirtualDiskSpec(const std::string& text, VirtualDiskSpec* spec, std::string* why = nullptr);

// Opens an attached virtual disk as a physical drive.
WinError OpenVirtualDrive(const MachineRoot& root, uint32_t number, uint32_t access, uint32_t share,
                          std::unique_ptr<PhysicalDrive>* out);

}  // namespace kelvara
