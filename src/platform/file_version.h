// File versions of our own ELF files: every executable and library the build makes carries a
// version note (section ".note.kelvara.version", owner "Kelvara", type 1, four 32-bit numbers
// major.minor.build.revision), the stand-in for a Windows VERSIONINFO resource. Files without the
// note (or not ELF at all) are unversioned.
#pragma once
#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvara {

struct FileVersion {
  uint32_t major = 0, minor = 0, build = 0, revision = 0;
  // Numbers compared most significant first (1.10.0.0 is above 1.2.0.0).
  auto operator<=>(const FileVersion&) const = default;
  std::string ToString() const;  // "2.0.2020.502"
};

// The version note of an ELF file; false when the file cannot be read, is not ELF, or has no note.
bool ReadFileVersion(const std::filesystem::path& file, FileVersion* version);

}  // namespace kelvara
