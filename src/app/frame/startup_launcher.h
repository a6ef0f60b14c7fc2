// The program's first step at every start: from the command line and whether another copy already
// runs, decide whether this process becomes the running program, runs an install or uninstall, or
// only hands over to a working copy in the working folder and ends. Plain C++: the questions and
// messages go through LauncherUi, so the same code runs behind the GUI and in tests.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/named_mutex.h"

namespace kelvara {

inline constexpr char kInstanceMutexName[] = "Global\\NORVEXS-KELVARA_RUNNING";
inline constexpr char kMainWindowCaption[] = "Kelvara : Vantoria";

// Message-box type bits the launcher uses.
inline constexpr uint32_t kLauncherIconError = 0x10;
inline constexpr uint32_t kLauncherIconQuestion = 0x20;
inline constexpr uint32_t kLauncherIconInformation = 0x40;

class LauncherUi {
 public:
  virtual ~LauncherUi() = default;
  // A message box with the catalogue text textId, the program's caption and an OK button.
  virtual void ShowMessage(uint32_t textId, uint32_t iconType) = 0;
  // A Yes/No question; true for Yes.
  virtual bool AskYesNo(uint32_t textId, uint32_t iconType) = 0;
  // Why the program will not start (a working folder it refuses to use), with the error icon.
  virtual void ShowRefusal(const std::string& text) = 0;
};

struct LauncherActions {
  std::function<bool(bool silent)> install;  // "/INSTALL": the installation without its question
  std::function<void()> uninstall;           // "/UNINSTALLTRUE" after Yes to message 201
};

enum class LaunchOutcome {
  kRunProgram,      // this process is the running program (it owns the mutex)
  kInstalled,       // "/INSTALL" ran
  kUninstallDone,   // "/UNINSTALLTRUE" ran or was declined
  kAlreadyRunning,  // another copy owns the mutex; its window was asked to come forward
  kHandedOver,      // a working copy was started
  kHandOverFailed,  // the working copy could not be placed or started (nothing else to do)
};

class StartupLauncher {
 public:
  // commandLine: the whole argument string, compared exactly. runningFile: the full path of this
  // process's program file.
  StartupLauncher(std::string commandLine, std::filesystem::path runningFile, LauncherUi& ui,
                  LauncherActions actions);

  // Runs the decision. With kRunProgram *mutex holds the single-instance mutex.
  LaunchOutcome Run(std::unique_ptr<NamedMutex>* mutex);
  // The argument the working copy was (or would be) started with: "/NORVEX" + the letter of the
  // drive whose mount point holds the running file (or "/NORVEX" alone), or "/UNINSTALLTRUE".
  const std::string& HandOverArgument() const { return handOverArgument_; }
  pid_t StartedPid() const { return startedPid_; }

 private:
  std::string commandLine_;
  std::filesystem::path runningFile_;
  LauncherUi& ui_;
  LauncherActions actions_;
  std::string handOverArgument_;
  pid_t startedPid_ = -1;
};

// The command line of a process: its arguments joined as the Windows command line they stand for
// (empty without arguments).
std::string CommandLineFromArguments(int argc, char** argv);

}  // namespace kelvara
