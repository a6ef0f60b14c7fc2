// The client's check of a remote volume's password on the header sectors the server sent
// (HeaderData): the first part is the secure header, the second the start of the key block,
// both decrypted with the header codec. The password is checked here, on the client; the
// server never sees it. On success the driver key block is ready for the mount, completed
// the way a local login completes it.
#pragma once
#include <cstdint>
#include <vector>

#include "disk/disk_record.h"
#include "securevol/header_layout.h"
#include "securevol/secure_header.h"

namespace kelvara {

enum class RemoteHeaderCheck { kOk, kNotSecureHeader, kWrongPassword };

// reply: the 1041-byte header reply (payload at offset 5). partition: the volume's record as the
// server listed it (its start and length bound the header's geometry), bytesPerSector: the
// disk's. password: ANSI, NUL-terminated, overwritten with '?'. driverKeyBlock: 128 bytes.
RemoteHeaderCheck CheckRemoteHeader(const std::vector<uint8_t>& reply, const PartitionRecord& partition,
                                    uint32_t bytesPerSector, char* password, SecureHeaderInfo* info,
                                    uint8_t driverKeyBlock[sizeof(DriverKeyBlock)]);

}  // namespace kelvara
