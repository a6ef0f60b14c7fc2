// The new-volume operation's formatter: FORMAT.COM from the system folder, run hidden and waited
// for. The stand-in never waits for a key press, so the Enter key that older systems needed is
// not sent.
#include "disk/format_volume.h"

#include <chrono>
#include <thread>

#include "platform/machine_root.h"
#include "platform/mount_backends.h"
#include "platform/process.h"
#include "platform/system_info.h"

namespace kelvara {

inline constexpr const char* kFormatVolumeLabel = "KELVARA-VOL";
inline constexpr int kFormatAttempts = 4;
inline constexpr uint32_t kFormatRetryPauseMs = 1000;
inline constexpr uint32_t kFormatFatalExtraPauseMs = 3000;
inline constexpr uint32_t kFormatExitFatal = 4;

uint8_t FileSystemForSize(uint64_t sizeBytes) {
  if (sizeBytes <= 0x2000000ull) return kFormatTypeFat;
  if (sizeBytes <= 0x100000000ull) return kFormatTypeFat32;
  return kFormatTypeNtfs;
}

const char* FileSystemText(uint8_t typeCode) {
  switch (typeCode) {
    case kFormatTypeFat: return "FAT";
    case kFormatTypeFat32: return "FAT32";
    case kFormatTypeNtfs: return "NTFS";
    default: return "";
  }
}

std::string BuildFormatCommandLine(char letter, uint64_t sizeBytes, bool withLabel) {
  std::string line = std::string("FORMAT.COM ") + letter + ": /FS:" + FileSystemText(FileSystemForSize(sizeBytes));
  if (withLabel) line += std::string(" /V:") + kFormatVolumeLabel;
  line += " /Q /X";
  if (GetWindowsVersion().AtLeast(5, 1)) line += " /Y";
  return line;
}

uint32_t RunFormatCommand(const std::string& commandLine) {
  MachineRoot root = MachineRoot::Current();
  // The formatter lives in the system folder; a machine root made before it was built gets it now.
  if (WinError err = InstallPlatformTools(root); err && err != ERROR_FILE_NOT_FOUND) return 1;
  pid_t pid = 0;
  if (StartCommandLine(commandLine, root.SystemDir(), true, &pid) != ERROR_SUCCESS) return 1;
  uint32_t code = 1;
  if (WaitForProcess(pid, kWaitInfinite, &code) != ERROR_SUCCESS) return 1;
  return code;
}

bool RunFormat(char letter, uint64_t sizeBytes, bool withLabel, const std::function<void(uint32_t)>& sleepMs,
               const std::function<uint32_t(const std::string&)>& runCommand) {
  std::string commandLine = BuildFormatCommandLine(letter, sizeBytes, withLabel);
  for (int attempt = 0; attempt < kFormatAttempts; ++attempt) {
    uint32_t code = runCommand(commandLine);
    if (code == 0) return true;
    if (code == kFormatExitFatal) sleepMs(kFormatFatalExtraPauseMs);
    sleepMs(kFormatRetryPauseMs);
  }
  return false;
}

bool RunFormat(char letter, uint64_t sizeBytes, bool withLabel) {
  return RunFormat(letter, sizeBytes, withLabel,
                   [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
}

}  // namespace kelvara
