// The secure volume behind a listed partition: where its header lives, for the header code, the
// header fields the disk map shows for it, and the letter under which the driver serves it. One
// rule for the disk view, kelvaractl, the login, the properties and the remote server's listing.
#pragma once
#include "disk/disk_record.h"
#include "driverctl/driver_protocol.h"
#include "securevol/secure_header.h"

namespace kelvara {

SecureVolumeLocation SecureVolumeLocationOf(const DiskHeader& disk, const PartitionRecord& record);

// Reads the header of a partition (no password) into the record's secure-volume fields
// (secureVolume, cipher, ratio, creation time, alias, volume id); false when it holds none or the
// record is not a partition.
bool FillSecureVolumeFields(const DiskHeader& disk, PartitionRecord* record);

// The data-area start a mount of this partition carries in the driver's table.
uint64_t MountedRegionStart(const DiskHeader& disk, const PartitionRecord& record);
// Sets the letter of every record of the disk that a local mount of the table serves.
void ApplyMountedLetters(DiskRecord* disk, const driver::MountTable& mounts);

}  // namespace kelvara
