// Shrinking an NTFS volume by its drive letter, so that unallocated space is freed behind it for
// a new volume: the work the Virtual Disk Service does on Windows, done here with ntfsresize and
// the platform's own partition-table code.
//
// A volume that can shrink is an NTFS file system on a partition (MBR or GPT entry) of a listed
// disk, named by a letter of the drive-letter table. The reclaimable maximum is the partition's
// length minus the smallest size ntfsresize can give the file system, rounded down to whole MiB
// (the partition alignment, a multiple of every cluster size).
//
// A shrink never loses data: the letter is locked and dismounted (a volume in use is refused with
// nothing changed), ntfsresize first makes a dry run and only then shrinks the file system, and
// only a file system that then ends inside the new length lets the partition entry be shortened,
// by exactly the bytes taken. Between the two steps the volume is a smaller, valid file system in
// its old partition, which the next query reports again. The letter is mounted again whatever
// happened. ntfsresize runs with an argument vector, never through a shell.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/win_error.h"
#include "shrink/shrink_ops.h"

namespace kelvara::shrink {

inline constexpr uint64_t kShrinkAlignment = uint64_t{1} << 20;

// What one query or shrink came to.
struct ShrinkOutcome {
  bool found = false;           // the letter names a volume that can shrink
  uint32_t stage = kShrinkStageNone;
  WinError error = ERROR_SUCCESS;
  std::string detail;           // why, in words (ntfsresize's own message where it gave one)
  bool maximumKnown = false;
  uint64_t maximumBytes = 0;    // reclaimable, whole MiB
  uint64_t volumeBytes = 0;     // the partition's length before
  uint64_t shrunkBytes = 0;     // what a shrink took off the end (0: nothing changed)
};

// The reclaimable maximum of a partition of partitionBytes whose file system can be resized down
// to minimumBytes: rounded up to a whole cluster, the rest rounded down to kShrinkAlignment.
uint64_t MaxReclaimableBytes(uint64_t partitionBytes, uint64_t minimumBytes, uint32_t clusterBytes);
// The smallest size from the output of `ntfsresize --info` ("You might resize at N bytes …").
bool ParseMinimumSize(const std::string& infoOutput, uint64_t* bytes);

// The maximum of the letter's volume (the volume stays mounted; a read-only window of its
// partition is read).
ShrinkOutcome QueryShrink(char letter);
// Shrinks the letter's volume by min(megabytes MiB, the maximum); 0 MB finds it and changes
// nothing.
ShrinkOutcome ShrinkByMegabytes(char letter, uint64_t megabytes);

// The library's operations, over the one process-wide error pair (every call overwrites it).
int32_t QueryMaxShrink(char letter, uint64_t* maxMb);
int32_t ShrinkVolume(char letter, uint64_t megabytes);
uint32_t GetShrinkError(uint32_t* lastError, uint32_t* stage);
// Fills the table as the export does: 1 for a non-null table of exactly sizeof(ShrinkOps).
int32_t FillShrinkOps(ShrinkOps* table, uint32_t tableSize);

// The ntfsresize to run; empty (the default) finds the system's. Tests name a missing one.
void SetResizeProgram(const std::filesystem::path& program);

}  // namespace kelvara::shrink
