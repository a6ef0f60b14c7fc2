// The start-up decision: install, uninstall, a second start that only brings the running window
// forward, the hand-over from the started file to a working copy, and the working copy's refresh
// of the older copies of the program.
#include "app/frame/startup_launcher.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "install/deployment.h"
#include "platform/drive_letters.h"
#include "platform/instance_signal.h"
#include "platform/machine_root.h"
#include "platform/process.h"
#include "platform/registry_store.h"

namespace kelvara {

namespace {

constexpr char kInstallSwitch[] = "/INSTALL";
constexpr char kUninstallSwitch[] = "/UNINSTALL";
constexpr char kUninstallConfirmedSwitch[] = "/UNINSTALLTRUE";
constexpr char kWorkingCopySwitch[] = "/NORVEX";

constexpr uint32_t kMsgProgramRunning = 200;   // "프로그램이 실행 중 입니다. ..."
constexpr uint32_t kMsgAskUninstall = 201;     // "프로그램을 삭제 하시겠습니까?"
constexpr uint32_t kMsgUninstalled = 202;      // "프로그램이 삭제 되었습니다."

constexpr size_t kAppPathBufferSize = 4096;
constexpr int kPlaceAttempts = 10;
constexpr auto kPlaceRetryDelay = std::chrono::milliseconds(300);
constexpr auto kAfterDeleteDelay = std::chrono::milliseconds(50);

bool IsDriveLetterForCopies(char letter) { return letter >= 'C' && letter <= 'Z'; }

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Brings destination up to the running file's version. A destination that is the running file
// itself (the program started from there) is left alone.
void RefreshCopy(const std::filesystem::path& running, const std::filesystem::path& destination) {
  if (SameFile(running, destination)) return;
  install::CopyIfNewer(running, destination);
}

// True when path lies inside folder (both resolved; no ".." escapes).
bool IsInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  std::filesystem::path f = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end();
}

// The letter of the drive whose mount point holds the file, or 0: only letters the drive-letter
// table names, C to Z.
char DriveLetterHolding(const std::filesystem::path& file) {
  MachineRoot root = MachineRoot::Current();
  for (const DriveLetterEntry& entry : ReadDriveLetters()) {
    if (IsDriveLetterForCopies(entry.letter) && IsInside(file, root.DriveMountPoint(entry.letter))) return entry.letter;
  }
  return 0;
}

bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

void RemoveFile(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

StartupLauncher::StartupLauncher(std::string commandLine, std::filesystem::path runningFile, LauncherUi& ui,
                                 LauncherActions actions)
    : commandLine_(std::move(commandLine)),
      runningFile_(std::move(runningFile)),
      ui_(ui),
      actions_(std::move(actions)) {}

LaunchOutcome StartupLauncher::Run(std::unique_ptr<NamedMutex>* mutex) {
  mutex->reset();
  const bool uninstalling = commandLine_ == kUninstallSwitch;

  // The installation runs even while another copy runs: no single-instance check for it.
  if (commandLine_ == kInstallSwitch) {
    if (actions_.install) actions_.install(true);
    return LaunchOutcome::kInstalled;
  }

  std::unique_ptr<NamedMutex> owned;
  if (NamedMutex::Create(kInstanceMutexName, &owned) != ERROR_SUCCESS) {
    // Whatever the reason the mutex could not be had, another copy is taken to run.
    if (uninstalling) ui_.ShowMessage(kMsgProgramRunning, kLauncherIconError);
    SignalRunningInstance(kMainWindowCaption);
    return LaunchOutcome::kAlreadyRunning;
  }

  RegistryStore store;
  if (!commandLine_.empty() && !uninstalling) {
    if (commandLine_ == kUninstallConfirmedSwitch) {
      // The mutex stays owned while the uninstallation runs, so that no copy starts meanwhile.
      if (ui_.AskYesNo(kMsgAskUninstall, kLauncherIconQuestion)) {
        if (actions_.uninstall) actions_.uninstall();
        ui_.ShowMessage(kMsgUninstalled, kLauncherIconInformation);
      }
      return LaunchOutcome::kUninstallDone;
    }

    // A working copy (or a start with some other argument): bring the older copies up to date.
    char appPath[kAppPathBufferSize];
    if (store.ReadValue(RegRoot::LocalMachine, kKelvaraKey, setting::kAppPath, appPath, sizeof appPath)) {
      std::string started(appPath, strnlen(appPath, sizeof appPath));
      if (!started.empty()) RefreshCopy(runningFile_, started);
    }
    RefreshCopy(runningFile_, install::InstallFolder() / install::kProgramFileName);
    if (commandLine_.size() == 8 && commandLine_.find(kWorkingCopySwitch) != std::string::npos) {
      char letter = commandLine_[7];
      if (IsDriveLetterForCopies(letter))
        RefreshCopy(runningFile_, MachineRoot::Current().DriveMountPoint(letter) / install::kProgramFileName);
    }
    *mutex = std::move(owned);
    return LaunchOutcome::kRunProgram;
  }

  // The hand-over: the started file records where it is, places the newer of itself and the
  // installed copy into the working folder and starts that copy.
  const std::string started = runningFile_.string();
  store.WriteValue(RegRoot::LocalMachine, kKelvaraKey, setting::kAppPath, REG_SZ, started.data(),
                   static_cast<uint32_t>(started.size()));

  if (uninstalling) {
    handOverArgument_ = kUninstallConfirmedSwitch;
  } else {
    handOverArgument_ = kWorkingCopySwitch;
    if (char letter = DriveLetterHolding(runningFile_)) handOverArgument_ += letter;
  }

  std::filesystem::path source = runningFile_;
  std::filesystem::path installed = install::InstallFolder() / install::kProgramFileName;
  if (!SameFile(runningFile_, installed) && !install::CopyIfNewer(runningFile_, installed)) source = installed;

  // A working copy is started only from a folder of this user that nobody else may write to.
  std::filesystem::path folder;
  std::string refusal;
  if (install::PrepareWorkingFolder(&folder, &refusal) != ERROR_SUCCESS) {
    ui_.ShowRefusal("The working folder " + install::WorkingFolderPath().string() + " is not used: " + refusal);
    return LaunchOutcome::kHandOverFailed;
  }
  const std::filesystem::path workingCopy = folder / install::kProgramFileName;
  const std::filesystem::path updater = folder / install::kUpdaterFileName;
  bool placed = false;
  for (int attempt = 0; attempt < kPlaceAttempts && !placed; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPlaceRetryDelay);
    if (Exists(workingCopy)) {
      RemoveFile(workingCopy);
      std::this_thread::sleep_for(kAfterDeleteDelay);
    }
    if (Exists(updater)) RemoveFile(updater);
    if (!Exists(workingCopy) && install::CopyFileReplacing(source, workingCopy)) {
      ::chmod(workingCopy.c_str(), 0700);
      placed = true;
    }
  }
  // Never a half-written copy: without a whole one the start below finds nothing to run.
  if (!placed) RemoveFile(workingCopy);

  // The working copy takes the mutex over; a copy that could not be placed fails to start here.
  owned.reset();
  ProcessStart start;
  start.program = workingCopy;
  start.arguments = {handOverArgument_};
  start.currentFolder = folder;
  start.detached = true;
  pid_t pid = -1;
  if (StartProcess(start, &pid) != ERROR_SUCCESS) return LaunchOutcome::kHandOverFailed;
  startedPid_ = pid;
  return LaunchOutcome::kHandedOver;
}

std::string CommandLineFromArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return JoinArguments(arguments);
}

}  // namespace kelvara
