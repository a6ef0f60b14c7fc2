// Adding and removing one partition entry of a drive layout, on MBR and GPT disks, the way the
// new-volume and deletion workers do it: the layout edit itself (pure, for the tests) and the
// writer that puts the edited layout on the disk and reports its failures.
#pragma once
#include <cstdint>

#include "disk/disk_operation.h"
#include "platform/drive_layout.h"
#include "platform/frame_sink.h"
#include "platform/physical_drive.h"

namespace kelvara {

inline constexpr uint8_t kMbrTypeSecure = 0x12;
inline constexpr uint8_t kMbrTypeNtfs = 0x07;
inline constexpr uint64_t kGptSecureAttributes = 0xC000000000000001ull;
inline constexpr const char* kGptSecureName = "NORV Secret data partition";
inline constexpr const char* kGptSimpleName = "Basic data partition";
inline constexpr uint32_t kMaxGptLayoutEntries = 128;

// The lowest number from 1 upward that no entry of the layout uses.
uint32_t NextPartitionNumber(const DriveLayout& layout);

// The entry a new volume gets.
PartitionEntry MakeMbrEntry(const DriveLayout& layout, uint64_t start, uint64_t size, bool secure,
                            uint32_t bytesPerSector);
PartitionEntry MakeGptEntry(const DriveLayout& layout, uint64_t start, uint64_t size, bool secure, const Guid& id);

// Layout edits. InsertMbrEntry: false when the four primary slots are taken (nothing changed).
// InsertGptEntry: false when the layout holds 128 entries. Remove…: false when no entry has the
// start and length (nothing changed); a logical MBR drive is never matched.
bool InsertMbrEntry(DriveLayout& layout, const PartitionEntry& entry);
bool InsertGptEntry(DriveLayout& layout, const PartitionEntry& entry);
bool RemoveMbrSlot(DriveLayout& layout, uint64_t start, uint64_t length);
bool RemoveGptSlot(DriveLayout& layout, uint64_t start, uint64_t length);

// Up to 10 times: wait 1000 ms and compare the logical-drive mask with previous; on the first
// difference wait another 2000 ms and return true. False after 10 tries.
bool WaitForNewDriveLetter(uint32_t previousMask, const DiskOpServices& services);

// The writers of the new-volume worker: edit, zero the new partition's first sector, write the
// layout, update the disk's properties. A failure leaves its message as the pending error
// (caption 317: 327 / 328, or 310 + 323 with the system error) and returns false; the disk is
// then unchanged.
bool AddMbrPartition(PhysicalDrive& disk, DriveLayout& layout, uint64_t start, uint64_t size, bool secure,
                     FrameSink& sink);
bool AddGptPartition(PhysicalDrive& disk, DriveLayout& layout, uint64_t start, uint64_t size, bool secure,
                     const Guid& partitionId, FrameSink& sink);

// The writers of the deletion worker: true when an entry was removed and written. No matching
// entry: nothing written, no message. A refused layout leaves 310 + 315 (caption 313) as the
// pending error. When the partition had a drive letter, waits for it to go.
bool RemoveMbrEntry(PhysicalDrive& disk, DriveLayout& layout, const DiskOpTarget& target,
                    const DiskOpServices& services, FrameSink& sink);
bool RemoveGptEntry(PhysicalDrive& disk, DriveLayout& layout, const DiskOpTarget& target,
                    const DiskOpServices& services, FrameSink& sink);

}  // namespace kelvara
