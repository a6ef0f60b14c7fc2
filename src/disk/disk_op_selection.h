// Selections for the disk operations without the disk view: the disk is read as the disk map
// reads it (the inventory) and the whole-disk item or one record is cut out as the view would
// hand it over, then turned into the operation's target.
#pragma once
#include <cstdint>
#include <string>

#include "disk/disk_operation.h"
#include "disk/disk_record.h"

namespace kelvara {

enum class SelectWhat { kWholeDisk, kRecordAt, kFirstFreeRegion };

// False when the disk is not listed, or there is no such record (kRecordAt: a record starting
// at `start`; kFirstFreeRegion: the first unallocated region in start order that can take a new
// volume, else the first one).
bool SelectDiskItem(uint32_t diskNumber, SelectWhat what, uint64_t start, VolumeSelection* out);

DiskOpTarget TargetFromSelection(const VolumeSelection& selection);

// Whether the main command (ActionIndex of the classification) is enabled for the selection.
bool IsActionOffered(const VolumeSelection& selection, int action);

}  // namespace kelvara
