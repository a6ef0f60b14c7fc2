// The secure volume behind a listed partition: where its header lives, for the header code, and
// the header fields the disk map shows for it. One rule for the login, the properties and the
// remote server's listing.
#pragma once
#include "disk/disk_record.h"
#include "securevol/secure_header.h"

namespace kelvara {

SecureVolumeLocation SecureVolumeLocationOf(const DiskHeader& disk, const PartitionRecord& record);

// Reads the header of a partition (no password) into the record's secure-volume fields
// (secureVolume, cipher, ratio, creation time, alias, volume id); false when it holds none or the
// record is not a partition.
bool FillSecureVolumeFields(const DiskHeader& disk, PartitionRecord* record);

}  // namespace kelvara
