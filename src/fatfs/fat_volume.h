// A FAT12, FAT16 or FAT32 file system of our own, over any sector backend: the decrypting backend
// of a secure volume or a window onto a disk. It offers what a file system server needs — nodes
// by number, lookups, directory listings with stable offsets, and every change a file manager or
// the shell makes — and keeps the volume as Windows would: VFAT long names, short names made the
// Windows way (CP949 as the OEM code page), local-time stamps, FSInfo, both FAT copies, the dirty
// bit while mounted.
//
// Writes go to the volume in this order: file data, then the FAT (every copy), then the directory
// entry; a change of the name space writes at once, file growth reaches the FAT and the entry at
// the next Sync (flush, fsync, close). A crash so loses at most the unsynced writes and leaves at
// worst clusters that nobody owns. A damaged volume never makes anything read outside it: a
// cluster number out of range, a loop in a chain or an entry that points outside the volume
// makes that file fail with ERROR_FILE_CORRUPT (and a line on standard error).
//
// Not safe for concurrent calls: the server serialises them (the transfers of one call are cut
// into pieces that run side by side where the backend asks for it).
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "fatfs/fat_layout.h"
#include "platform/win_error.h"

namespace kelvara {
class SectorBackend;
}

namespace kelvara::fatfs {

// Failures beyond the platform's common codes.
inline constexpr WinError ERROR_FILE_CORRUPT = 1392;
inline constexpr WinError ERROR_DIRECTORY = 267;           // a folder where a file is needed
inline constexpr WinError ERROR_NOT_A_DIRECTORY = 3;       // ERROR_PATH_NOT_FOUND: a file in a path
inline constexpr WinError ERROR_FILE_TOO_LARGE = 223;
inline constexpr WinError ERROR_FILENAME_TOO_LONG = 206;

inline constexpr uint64_t kRootNode = 1;
inline constexpr uint32_t kMaxFileBytes = 0xFFFFFFFF;

struct NodeInfo {
  uint64_t node = 0;
  bool isDirectory = false;
  uint64_t size = 0;
  uint8_t attributes = 0;
  struct timespec writeTime {}, accessTime {}, createTime {};
};

struct VolumeStats {
  uint32_t clusterBytes = 0;
  uint64_t totalClusters = 0;
  uint64_t freeClusters = 0;
};

class FatVolume {
 public:
  // Reads and checks the boot sector and the FAT. A volume that is no consistent FAT is refused
  // (ERROR_INVALID_DATA, the reason in *why). Unless read-only, the dirty bit is set at once.
  static WinError Open(SectorBackend* backend, bool readOnly, std::unique_ptr<FatVolume>* out,
                       std::string* why = nullptr);
  // Closes as Close() would, when not closed yet.
  ~FatVolume();
  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;

  // Writes everything held, the FSInfo figures, and clears the dirty bit: a clean unmount.
  WinError Close();

  FatType Type() const;
  bool ReadOnly() const;
  // The root directory's volume-label entry, or the boot sector's label when there is none.
  std::string Label() const;
  uint32_t Serial() const;
  VolumeStats Stats() const;

  // Node numbers stay valid while the kernel holds them: Lookup, Create and MakeDirectory count a
  // reference, Forget drops them.
  WinError Lookup(uint64_t parent, const std::string& name, NodeInfo* out);
  void Forget(uint64_t node, uint64_t count);
  WinError GetInfo(uint64_t node, NodeInfo* out);

  // Entries after `offset` (0: from the start; "." and ".." first); emit returns false when the
  // caller's buffer is full. An entry's offset is its place in the directory, so offsets stay
  // valid while entries come and go.
  using EmitEntry = std::function<bool(const std::string& name, const NodeInfo& info, uint64_t nextOffset)>;
  WinError ReadDirectory(uint64_t directory, uint64_t offset, const EmitEntry& emit);

  // Names are refused with ERROR_INVALID_NAME where Windows refuses them; an existing name (in any
  // case) gives ERROR_ALREADY_EXISTS.
  WinError Create(uint64_t parent, const std::string& name, NodeInfo* out);
  WinError MakeDirectory(uint64_t parent, const std::string& name, NodeInfo* out);
  WinError Unlink(uint64_t parent, const std::string& name);
  WinError RemoveDirectory(uint64_t parent, const std::string& name);
  // Moves an entry, also into another directory, replacing a target of the same kind (a folder
  // only when empty) unless noReplace.
  WinError Rename(uint64_t parent, const std::string& name, uint64_t newParent, const std::string& newName,
                  bool noReplace);

  // A file in use keeps its clusters after an unlink until its last Release.
  WinError OpenFile(uint64_t node);
  WinError Release(uint64_t node);
  WinError Read(uint64_t node, uint64_t offset, void* out, size_t size, size_t* done);
  // The same into a buffer of its own (from malloc; the caller frees it, *out is null when nothing
  // was read). A read that lies in one run of clusters is the volume's own allocated read, so a
  // file read front to back has its next span read ahead while this one is handed on.
  WinError ReadAllocated(uint64_t node, uint64_t offset, size_t size, uint8_t** out, size_t* done);
  // Past the end the file grows; the clusters between the old end and the write are zeroed.
  WinError Write(uint64_t node, uint64_t offset, const void* in, size_t size, size_t* done);
  WinError Truncate(uint64_t node, uint64_t size);
  // Either time may be null (left as it is); FAT keeps the access date only.
  WinError SetTimes(uint64_t node, const struct timespec* access, const struct timespec* write);
  // The read-only attribute (the only one with a POSIX mode meaning: no write bits).
  WinError SetReadOnly(uint64_t node, bool readOnly);
  // The attributes a user may change: read-only, hidden, system and archive, from `attributes`;
  // the folder and volume bits stay as they are. The root has none (ERROR_INVALID_PARAMETER for
  // any but zero).
  WinError SetAttributes(uint64_t node, uint8_t attributes);
  // The FAT and the directory entries of everything written; with toMedium the backend's flush.
  WinError Sync(bool toMedium);

 private:
  FatVolume();
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kelvara::fatfs
