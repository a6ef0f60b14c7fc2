// How a command names a secure volume: DISK:START, DISK:#N or its alias. One lookup and one set
// of refusals for every command that takes a secure volume, and the aliases the machine has (for
// the refusal that names a near miss and for completion).
#pragma once
#include <string>
#include <vector>

#include "disk/disk_record.h"

namespace kelvara::cli {

// The selection the disk map would hand over, with the header's fields. Prints why and sets
// *status when there is none.
bool FindSecureVolume(const std::string& text, VolumeSelection* out, int* status);
// "no secure volume is called 'x'", saying that aliases are case-sensitive when one differs from
// the text only in case.
std::string NoSuchAliasText(const std::string& alias);
// The aliases (UTF-8) of the secure volumes of the listed disks.
std::vector<std::string> SecureVolumeAliases();

}  // namespace kelvara::cli
