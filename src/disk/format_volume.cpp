// The new-volume operation's formatter: FORMAT.COM from the system folder, run hidden (no shell,
// output discarded) and waited for; on systems before XP it is given the Enter key it asks for.
#include "disk/format_volume.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/machine_root.h"
#include "platform/mount_backends.h"
#include "platform/process.h"
#include "platform/system_info.h"

extern char** environ;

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
  std::vector<std::string> argv = SplitCommandLine(commandLine);
  if (argv.empty() || argv[0].empty()) return 1;
  std::filesystem::path program = ResolveProgram(argv[0]);
  if (program.empty()) return 1;

  // Hidden: no output anywhere. Its input is a socket, the console the Enter key is posted to.
  int input[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, root.SystemDir().c_str());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  if (rc != 0) {
    ::close(input[1]);
    return 1;
  }
  // Before Windows XP the formatter waits for the Enter key.
  if (!GetWindowsVersion().AtLeast(5, 1)) {
    const char enter[] = "\r\n";
    if (::send(input[1], enter, sizeof enter - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof enter - 1)) {
      // The formatter has ended already (its exit code tells why); nothing waits for the key.
    }
  }
  ::close(input[1]);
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
