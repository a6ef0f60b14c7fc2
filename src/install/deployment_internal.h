// Pieces of the deployment shared by its files and its tests; not for callers.
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "install/deployment.h"

namespace kelvara::install::internal {

// One row of the deployment table: the cabinet member and the name it gets in the working folder.
struct PackageMember {
  const char* memberName;
  const char* fileName;
  bool required;  // the libraries and the drivers; the shrink and scheduler libraries may be absent
};
inline constexpr PackageMember kPackageMembers[] = {
    {"Lockbox.DLL", "Norvault.dll", true},          {"LockboxNI.DLL", "NorvaultNI.dll", true},
    {"Lockbox.sys", "Norvault.sys", true},          {"Lockbox-x64.sys", "Norvault-x64.sys", true},
    {"LockboxNI.sys", "NorvaultNI.sys", true},      {"LockboxNI-x64.sys", "NorvaultNI-x64.sys", true},
    {"KelvaraShk.dll", "Norvaultsh.dll", false},    {"Chronar.dll", "NorvaultTs.dll", false},
};

// Unpacks the table's members of cabinet into folder under their working-folder names. Every
// member goes to a temporary name first; only when all of them are whole (reopened, of the size
// the cabinet states, of the SHA-256 memberDigests records for the member) are they made 0700 and
// renamed into place. On failure nothing is renamed and the temporary files are removed.
// *unpacked gets the file names placed.
DeployResult UnpackCabinet(std::span<const uint8_t> cabinet, std::string_view memberDigests,
                           const std::filesystem::path& folder, std::vector<std::string>* unpacked);

// Steps after the unpacking: the two drivers in driversFolder are replaced by the builds for a
// 64-bit or 32-bit system, then the four driver files leave the working folder.
DeployResult PlaceDrivers(const std::filesystem::path& workingFolder, const std::filesystem::path& driversFolder,
                          bool is64Bit);

// CopyFileReplacing with the reason of a failure.
WinError CopyReplacing(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace kelvara::install::internal
