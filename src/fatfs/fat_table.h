// The file allocation table, held in memory as the bytes of the FAT in use and written back sector
// by sector: only the sectors changed since the last write go out, each to every FAT copy. Entry
// values are read back normalised, so the callers never see the width of the table (12, 16 or 28
// bits) nor a link that leaves the volume.
#pragma once
#include <cstdint>
#include <vector>

#include "fatfs/fat_layout.h"
#include "platform/win_error.h"

namespace kelvara {
class BlockFileIo;
}

namespace kelvara::fatfs {

inline constexpr uint32_t kClusterFree = 0;
inline constexpr uint32_t kChainEnd = 0xFFFFFFFF;
inline constexpr uint32_t kClusterBad = 0xFFFFFFF7;
inline constexpr uint32_t kClusterCorrupt = 0xFFFFFFF0;  // a link to no cluster of the volume

class FatTable {
 public:
  // Reads the FAT in use (the first, or the active one of a FAT32 volume without mirroring) and
  // counts its free clusters.
  WinError Load(BlockFileIo* io, const FatGeometry& geometry);
  // kClusterFree, a cluster number 2..MaxCluster, kChainEnd, kClusterBad or kClusterCorrupt.
  uint32_t Next(uint32_t cluster) const;
  // Sets a link (a cluster number, kChainEnd or kClusterFree); keeps the reserved high bits of FAT32.
  void SetNext(uint32_t cluster, uint32_t next);
  uint32_t FreeCount() const { return freeCount_; }
  // A free cluster, looked for from `from` on (wrapping); 0 when the volume is full.
  uint32_t FindFree(uint32_t from) const;
  // Entry 1's clean-shutdown bit (FAT16, FAT32); FAT12 has none and reports clean.
  bool Clean() const;
  void SetClean(bool clean);
  bool Dirty() const { return dirtyCount_ != 0; }
  // Writes the changed sectors, highest first (a chain grows upwards, so a new link is written
  // after the entries it links to), each to every FAT copy in turn.
  WinError Flush(BlockFileIo* io);

 private:
  uint32_t Raw(uint32_t cluster) const;
  void SetRaw(uint32_t cluster, uint32_t value);
  void MarkDirty(uint64_t byteOffset);

  FatGeometry g_;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> dirty_;  // per FAT sector
  uint32_t dirtyCount_ = 0;
  uint64_t dirtyEnd_ = 0;  // one past the highest dirty sector
  uint32_t freeCount_ = 0;
};

}  // namespace kelvara::fatfs
