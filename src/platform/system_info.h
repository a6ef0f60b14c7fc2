// The Windows version and system facts the program asks for. The version defaults to 10.0; the
// value WindowsVersion ("major.minor", REG_SZ) under HKLM\SYSTEM\Kelvara\Platform overrides it, so
// that the branches for older systems (2000, XP, Vista, 7) stay reachable and testable.
#pragma once
#include <cstdint>
#include <string>

namespace kelvara {

// The key of the platform layer's own settings in the machine's hive.
inline constexpr const char* kPlatformSettingsKey = "SYSTEM\\Kelvara\\Platform";

struct WindowsVersion {
  uint32_t major = 10;
  uint32_t minor = 0;
  bool AtLeast(uint32_t wantMajor, uint32_t wantMinor) const {
    return major > wantMajor || (major == wantMajor && minor >= wantMinor);
  }
};

// Read afresh from the hive on every call.
WindowsVersion GetWindowsVersion();
// "6.1" → {6, 1}; false for anything else.
bool ParseWindowsVersion(const std::string& text, WindowsVersion* out);
inline bool IsVistaOrLater() { return GetWindowsVersion().AtLeast(6, 0); }
inline bool IsWindows7OrLater() { return GetWindowsVersion().AtLeast(6, 1); }
// 64-bit Windows: true on a 64-bit build.
bool Is64BitWindows();
// C:\Windows\System32 as Windows names it.
std::string SystemDirectoryPath();

}  // namespace kelvara
