// Finding the secure volume a command names, the way the disk map would hand it over: a
// selection of the partition with the header's fields (cipher, ratio, alias, volume id) filled
// in, by its place on a disk or by its alias. Used by kelvaractl's login and by tests; the GUI
// takes its selection from the disk view instead.
#pragma once
#include <cstdint>
#include <string_view>

#include "disk/disk_record.h"

namespace kelvara {

enum class VolumeLookup {
  kFound,
  kNoSuchRecord,     // no partition (or region) there, or no disk
  kNotSecure,        // the record holds no readable secure-volume header
  kAliasNotFound,
  kAliasAmbiguous,   // more than one secure volume carries the alias
};

// The record starting at startByte (partitionNumber 0: by start; otherwise by number).
VolumeLookup SelectSecureVolume(uint32_t diskNumber, uint64_t startByte, uint32_t partitionNumber,
                                VolumeSelection* out);
// The one secure volume of the machine whose alias (ANSI bytes) is exactly this.
VolumeLookup SelectSecureVolumeByAlias(std::string_view ansiAlias, VolumeSelection* out);

// The selection's record with its secure-volume fields read from the header (no password);
// false when it holds none.
bool FillSecureVolumeFields(VolumeSelection* selection);

}  // namespace kelvara
