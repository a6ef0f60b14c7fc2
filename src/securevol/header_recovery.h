// Health and repair of a secure volume's header area from its mirror copies. Every sector written
// with the header codec is written a second time 14 sectors further on (sector sizes up to
// 32 KiB), but readers use only the primary copies: one bad sector 1 or 3 makes a volume
// unopenable although a sound copy lies beside it. This module tells which copy of each header
// sector is sound and writes a sound copy over a damaged one.
//
// A copy counts as sound only when a check proves it: the reader's own checks; when both copies
// pass those, the fields the format fixes (zeros, ranges, a printable volume id); and for the key
// block the password, whose key must open the key check sector. Whatever no check can decide is
// reported and left as it is.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/physical_drive.h"
#include "platform/win_error.h"
#include "securevol/secure_header.h"

namespace kelvara {

// Whether a completed driver key block (128 bytes) opens the volume: its key decrypts the key
// check sector (as stored, decrypted in place) to the installation's pattern. The sector cipher
// lives with the driver-control code, so the caller supplies this check.
using KeyCheckFn = std::function<bool(const uint8_t* driverKeyBlock, uint8_t* keyCheckSector, uint32_t sectorSize)>;

// What one copy of a header sector holds.
enum class CopyState : uint8_t {
  kSound,       // passes every check
  kMalformed,   // the reader takes it, but fields the format fixes are wrong (a garbled block)
  kDamaged,     // the reader refuses it
  kUnreadable,  // the disk did not return it
  kLocked,      // key block: well formed, but with this password it does not open the volume
  kEmpty,       // alias sector never written (zeros): the volume has no alias
  kNotChecked,  // sector 2: random filler, nothing reads it
  kAbsent,      // no mirror (sector size above 32 KiB)
};

// What a repair does with one header sector.
enum class SectorVerdict : uint8_t {
  kSound,          // nothing to do
  kNoMirror,       // the primary is sound; there is no mirror
  kRepairPrimary,  // the mirror is sound and goes over the primary
  kRepairMirror,   // the primary is sound and goes over the mirror
  kUncertain,      // the copies differ and both pass every check: nothing tells which is right
  kBothDamaged,    // no copy is sound
  kNeedsPassword,  // key block copies differ: only the password can tell the sound one
  kWrongPassword,  // no key block copy opens the volume with this password
  kUnused,         // sector 2 copies differ; nothing reads them
};

struct HeaderSectorHealth {
  uint32_t sector = 0;
  CopyState primary = CopyState::kNotChecked;
  CopyState mirror = CopyState::kAbsent;
  bool copiesAgree = false;  // byte for byte, as stored
  SectorVerdict verdict = SectorVerdict::kSound;
};

struct HeaderHealth {
  uint32_t bytesPerSector = 0;
  bool mirrored = false;
  bool passwordGiven = false;
  bool opens = false;         // with the password: the sound key block opens the key check sector
  bool headerKnown = false;   // sector 1 has a sound copy (header below is taken from it)
  SecureHeaderInfo header;    // without the alias
  std::vector<HeaderSectorHealth> sectors;  // 1, 2, 3, 4 and 6, in that order

  const HeaderSectorHealth* Sector(uint32_t sector) const;
  // Nothing to repair, nothing unresolved, and with a password the volume opens.
  bool Sound() const;
  bool HasRepairs() const;
};

const char* CopyStateText(CopyState state);
const char* SectorVerdictText(SectorVerdict verdict);
const char* HeaderSectorName(uint32_t sector);  // "header", "key copy", "key block", "alias", "reserved"

// Reads and judges every header sector and its mirror. where: as ReadSecureHeaderInRegion takes it
// (no partition entry check; partitionLengthBytes 0 is a region up to the end of the disk).
// password: ANSI, NUL-terminated, or null for none; left as it is (the caller wipes it).
WinError CheckHeaderArea(PhysicalDrive& disk, const SecureVolumeLocation& where, const char* password,
                         const KeyCheckFn& keyCheck, HeaderHealth* out);

// Writes the sound copy over the other for every sector whose verdict is a repair, after checking
// again that the disk still shows what `expected` (the findings the user confirmed) says; then
// syncs and reads every written sector back. ERROR_INVALID_DATA when the disk no longer matches
// expected (nothing is written then); *written counts the sectors written.
WinError RepairHeaderArea(PhysicalDrive& disk, const SecureVolumeLocation& where, const char* password,
                          const KeyCheckFn& keyCheck, const HeaderHealth& expected, uint32_t* written);

// A disk for repair or restore: read-write and shared with nobody, so that no logged-in volume
// and no other program has it open (ERROR_SHARING_VIOLATION otherwise).
WinError OpenDiskExclusively(uint32_t diskNumber, std::unique_ptr<PhysicalDrive>* out);

// For a volume that does not open: true when writing the mirror copies over damaged primaries
// would make it open (with a password: open with that password). Reads only.
bool HeaderRepairableFromMirror(const SecureVolumeLocation& where, const char* password, const KeyCheckFn& keyCheck);

}  // namespace kelvara
