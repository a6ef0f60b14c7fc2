// The volume-shrink library as the program sees it: the three-entry table that its only export
// fills, the export's signature, and the stages its error pair reports. Nothing else crosses
// between the program and the library; each keeps its own state.
#pragma once
#include <cstdint>

namespace kelvara {

// The export of "Norvaultsh.dll": int32_t ORBSOFT_KELVARASHK(ShrinkOps* table, uint32_t tableSize),
// 1 when it filled the table (table not null, tableSize exactly sizeof(ShrinkOps)), else 0 with
// the table untouched.
inline constexpr const char* kShrinkExportName = "ORBSOFT_KELVARASHK";

struct ShrinkOps {
  // 1 when the letter names an NTFS volume on a partition of a listed disk; *maxMb then receives
  // the whole MB that can be reclaimed at its end (left unchanged when that cannot be learnt).
  int32_t (*queryMaxShrink)(char letter, uint64_t* maxMb) = nullptr;
  // Shrinks that volume by min(MB, the maximum); the MB come as two 32-bit halves, low first.
  // 1 when the volume was found and shrunk (or there was nothing to take), else 0.
  int32_t (*shrinkVolume)(char letter, uint32_t mbLow, uint32_t mbHigh) = nullptr;
  // Copies the error pair of the last call out and returns its stage.
  uint32_t (*getShrinkError)(uint32_t* lastError, uint32_t* stage) = nullptr;
};

using ShrinkExportFn = int32_t (*)(ShrinkOps* table, uint32_t tableSize);

// Where a call stopped. The last error beside it is the Windows error code of the cause.
enum ShrinkStage : uint32_t {
  kShrinkStageNone = 0,         // no failure recorded; also: the letter's volume is not one that can shrink
  kShrinkStageBadLetter = 1,    // the letter is outside C to Z
  kShrinkStageNoVolume = 2,     // the drive-letter table has no present volume for the letter
  kShrinkStageNoAccess = 3,     // the volume's sectors cannot be reached (no FUSE, no window tool)
  kShrinkStageNoResizer = 4,    // ntfsresize is not installed
  kShrinkStageShrinkFailed = 5, // the volume was found, but shrinking it failed (nothing was lost)
};

}  // namespace kelvara
