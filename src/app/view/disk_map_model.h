// What the disk view shows, decided without any window: one RowModel per disk (its whole-disk
// selection, caption and header lines) holding one CellModel per record (its selection, title,
// status and second line, the kind of bar it draws), the drive letters of logged-in secure
// volumes taken from the driver's mount table, and the widths the cells get in a row. The panes
// only draw these models, so every text and width rule can be checked on a real disk without
// painting.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/classification.h"
#include "disk/disk_record.h"
#include "disk/secure_volume_fields.h"
#include "driverctl/driver_protocol.h"

namespace kelvara {

// Messages of the disk map.
inline constexpr uint32_t kMsgDiskCaption = 11;     // "디스크"
inline constexpr uint32_t kMsgRemoteCaption = 1001;  // "Remote"

// What GetVolumeInformation and GetDiskFreeSpaceEx tell about a lettered volume.
struct VolumeFacts {
  bool infoRead = false;     // the volume information could be read
  std::string fileSystem;    // "NTFS", "FAT32", ...
  std::string label;
  bool spaceRead = false;    // the free space could be read (a mounted file system)
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
};
using VolumeFactsReader = std::function<VolumeFacts(char letter)>;
// The platform's answer for "X:\".
VolumeFacts ReadVolumeFacts(char letter);

enum class CellKind { kBasic, kLogical, kSecure, kUnallocated, kDynamic };

struct CellModel {
  VolumeSelection selection{};  // its title and status pointers point into this model
  std::string title;
  std::string status;
  std::string secondLine;
  CellKind kind = CellKind::kBasic;
  bool dynamicDisk = false;
  int width = 0;  // the share of the row's width, before the 2-pixel gap
};

struct RowModel {
  VolumeSelection whole{};  // the whole disk: drive letter 0xFF
  DiskRecord disk{};        // records sorted by start offset
  std::string caption;      // "디스크 1", "Remote 0"
  std::string deviceName;
  std::string status;       // "초기화 안됨", "오프라인" or ""
  std::string kindText;     // "MBR USB", "USB" for a short table
  std::string sizeText;
  bool remote = false;
  std::string serverAddress;  // at most 15 characters
  uint32_t serverPort = 0;
  uint32_t primarySlots = 0;
  uint32_t logicalCount = 0;
  bool holdsSystem = false;
  std::vector<std::unique_ptr<CellModel>> cells;

  RowModel() = default;
  RowModel(const RowModel&) = delete;
  RowModel& operator=(const RowModel&) = delete;
};

// What a row needs beyond its DiskRecord.
struct RowSource {
  bool remote = false;
  std::string serverAddress;
  uint32_t serverPort = 0;
  LabelContext labels;                    // with the disk's own letters
  const driver::MountTable* mounts = nullptr;  // null when the mount query failed
  VolumeFactsReader volumeFacts;          // empty: ReadVolumeFacts
  // Reads the secure header (no password) of a local partition into its record; empty: none.
  std::function<bool(const DiskHeader&, PartitionRecord*)> readSecureFields;
};

// MountedRegionStart and ApplyMountedLetters: disk/secure_volume_fields.h.
// The letters of the table that a local mount of this disk holds (what a vanished disk loses).
std::vector<char> LocalMountsOfDisk(const driver::MountTable& mounts, uint32_t diskNumber);

// The row of a disk: sorted records, texts of the row and of every cell, slot counts.
std::unique_ptr<RowModel> BuildRow(const DiskRecord& disk, const RowSource& source);

// Widths of the cells of a row rowWidth pixels wide, by record length (cells start at x 100 and
// share rowWidth - 102). A disk of size 0 gives every cell the minimum.
std::vector<int> CellWidths(int rowWidth, const std::vector<uint64_t>& lengths, uint64_t diskSize, bool remote);
// Sets CellModel::width of every cell of the row.
void LayoutCells(RowModel* row, int rowWidth);

}  // namespace kelvara
