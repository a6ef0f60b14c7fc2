// Where the program's files live and how they get there: the working folder the program runs
// from, the install folder, the copy helpers that keep copies of the program up to date, and the
// deployment of the embedded cabinet (the two driver-control libraries, the drivers, the shrink
// and scheduler libraries) into the working folder and the drivers folder at every start.
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/win_error.h"

namespace kelvara::install {

inline constexpr char kProgramFileName[] = "Kelvara.exe";
inline constexpr char kUpdaterFileName[] = "KelvaraUP.exe";

// The working folder: the machine root's temporary folder + "Norvault". Created 0700 when missing.
// A folder that is not owned by this user, or that others may write to (or a symbolic link), is
// refused with ERROR_ACCESS_DENIED and *detail says why; it is never used.
WinError PrepareWorkingFolder(std::filesystem::path* folder, std::string* detail = nullptr);
// The same path without creating or checking anything.
std::filesystem::path WorkingFolderPath();

// Program files + "NORVEX/Kelvara".
std::filesystem::path InstallFolder();
// Install folder + "Kelvara.exe" exists.
bool IsInstalled();

// Creates every missing level of path (errors such as an existing folder are ignored).
void CreateFolderTree(const std::filesystem::path& path);
// Replaces destination with a copy of source: up to 10 attempts, 200 ms apart, to remove the old
// file, then a copy in 4096-byte blocks. True when the whole file was copied.
bool CopyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& destination);
// False when the destination's file version is higher than the source's; otherwise true, after
// copying source over destination when the source's version is higher. When either version cannot
// be read nothing is copied and the answer is true.
bool CopyIfNewer(const std::filesystem::path& source, const std::filesystem::path& destination);

// The cabinet embedded in the running executable (resource "CAB" 192), and the SHA-256 of each of
// its members that the build recorded when it packed it: "<64 hex digits>  <member>" lines. Both
// empty when not linked in.
std::span<const uint8_t> EmbeddedCabinet();
std::string_view EmbeddedCabinetDigests();

struct DeployResult {
  WinError error = ERROR_SUCCESS;  // ERROR_SUCCESS when every library and driver is in place
  std::string detail;              // what failed, for the message the program shows
};
// Unpacks cabinet into workingFolder under the deployment table's names (members matched without
// regard to case; others skipped), then replaces the two drivers in driversFolder with the builds
// for this system and removes the driver files from the working folder. The libraries are written
// to temporary names and renamed into place only when whole and of the SHA-256 memberDigests
// gives for them, 0700; a failure leaves no half-written or damaged library behind.
DeployResult DeployPackage(std::span<const uint8_t> cabinet, std::string_view memberDigests,
                           const std::filesystem::path& workingFolder, const std::filesystem::path& driversFolder);
// DeployPackage of the embedded cabinet into the checked working folder and the machine root's
// drivers folder.
DeployResult DeployEmbeddedPackage();

// The six working-folder files the program's exit step deletes.
inline constexpr const char* kWorkingFolderLibraries[] = {"Norvault.dll",   "NorvaultNI.dll", "Norvault-x64.sys",
                                                          "Norvault.sys",   "Norvaultsh.dll", "NorvaultTs.dll"};
void RemoveWorkingFolderLibraries(const std::filesystem::path& workingFolder);

}  // namespace kelvara::install
