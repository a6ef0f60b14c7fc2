// Reading an ordinary lettered volume for the properties window and the format dialog.
#include "disk/drive_properties.h"

#include <memory>
#include <vector>

#include "disk/inventory.h"
#include "platform/mount_manager.h"
#include "platform/physical_drive.h"
#include "securevol/ansi_text.h"

namespace kelvara {

namespace {
std::string WithThousands(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // The comma goes before a digit when the digits left, itself included, are a multiple of
    // three: 1234567 gets one at i = 1 (six left) and i = 4 (three left), giving 1,234,567. The
    // test on i keeps 123 from starting with a comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}
}  // namespace

// Fails only for a bad letter or a volume that cannot be opened; each later query that fails just
// leaves its fields at their defaults.
WinError ReadDriveProperties(char letter, DriveProperties* out) {
  *out = DriveProperties{};
  // Lower-case letters fail this test too, so callers pass upper case.
  if (letter < 'C' || letter > 'Z') return ERROR_INVALID_DRIVE;
  std::unique_ptr<Volume> volume;
  WinError err = Volume::Open(letter, &volume);
  if (err) return err;
  out->letter = letter;
  VolumeInformation info;
  if (volume->GetInformation(&info) == ERROR_SUCCESS) {
    out->fileSystem = info.fileSystemName;
    // FAT keeps its label in the OEM code page; the newer file systems store Unicode.
    const bool fat = info.kind == FileSystemKind::kFat12 || info.kind == FileSystemKind::kFat16 ||
                     info.kind == FileSystemKind::kFat32;
    out->label = fat ? AnsiToUtf8(info.label) : info.label;
  } else {
    out->fileSystem = "RAW";
  }
  std::vector<VolumeDiskExtent> extents;
  // A volume with several extents has no single disk or length to report: removable stays false
  // and the capacity is left at 0 for the free-space step.
  if (volume->GetDiskExtents(&extents) == ERROR_SUCCESS && extents.size() == 1) {
    out->capacityBytes = extents[0].extentLength;
    std::unique_ptr<PhysicalDrive> disk;
    if (PhysicalDrive::Open(extents[0].diskNumber, kDriveRead, &disk) == ERROR_SUCCESS)
      out->removable = disk->Storage().removable;
  }
  FreeSpace space;
  if (volume->GetFreeSpace(&space) == ERROR_SUCCESS) {
    out->spaceKnown = true;
    out->freeBytes = space.totalFreeBytes;
    out->usedBytes = space.totalBytes - space.totalFreeBytes;
    // Reached with 0 when the extent gave no capacity; the file system's own total then stands in.
    if (!out->capacityBytes) out->capacityBytes = space.totalBytes;
  }
  return ERROR_SUCCESS;
}

std::string DriveKindText(const DriveProperties& drive) { return drive.removable ? "이동식 디스크" : "로컬 디스크"; }

std::string DriveDisplayName(const DriveProperties& drive) {
  const std::string name = drive.label.empty() ? DriveKindText(drive) : drive.label;
  return name + " (" + drive.letter + ":)";
}

std::string BytesAndSizeText(uint64_t bytes) {
  return WithThousands(bytes) + " 바이트   " + FormatByteSize(static_cast<int64_t>(bytes), true, false);
}

}  // namespace kelvara
