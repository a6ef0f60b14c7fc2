// kelvara-launcher-probe [ARGS…]: the program's start-up step without its window, for the tests.
// It runs StartupLauncher on its own command line with a console stand-in for the message boxes;
// when it becomes the running program it listens for "show" as the main window would, until
// SIGTERM. Every step goes to KELVARA_PROBE_LOG (one line each, "<pid> <what>"), else stdout:
//   start <command line> | message <id> <icon> | ask <id> <icon> <yes|no> | install silent=<0|1>
//   | uninstall | outcome <name> <hand-over argument> | listening | show | exiting
// KELVARA_PROBE_ANSWER=yes answers Yes to every question (anything else: No).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/frame/startup_launcher.h"
#include "platform/instance_signal.h"

namespace {

int g_log = STDOUT_FILENO;

// One write per line with O_APPEND: lines of several probes sharing the log never interleave.
void Log(const std::string& what) {
  std::string line = std::to_string(::getpid()) + " " + what + "\n";
  [[maybe_unused]] ssize_t n = ::write(g_log, line.data(), line.size());
}

class ConsoleUi : public kelvara::LauncherUi {
 public:
  void ShowMessage(uint32_t textId, uint32_t iconType) override {
    Log("message " + std::to_string(textId) + " " + std::to_string(iconType));
  }
  bool AskYesNo(uint32_t textId, uint32_t iconType) override {
    const char* answer = std::getenv("KELVARA_PROBE_ANSWER");
    bool yes = answer && std::strcmp(answer, "yes") == 0;
    Log("ask " + std::to_string(textId) + " " + std::to_string(iconType) + (yes ? " yes" : " no"));
    return yes;
  }
  void ShowRefusal(const std::string& text) override { Log("refusal " + text); }
};

const char* OutcomeName(kelvara::LaunchOutcome outcome) {
  using kelvara::LaunchOutcome;
  switch (outcome) {
    case LaunchOutcome::kRunProgram: return "run-program";
    case LaunchOutcome::kInstalled: return "installed";
    case LaunchOutcome::kUninstallDone: return "uninstall-done";
    case LaunchOutcome::kAlreadyRunning: return "already-running";
    case LaunchOutcome::kHandedOver: return "handed-over";
    case LaunchOutcome::kHandOverFailed: return "hand-over-failed";
  }
  return "?";
}

std::string RunningFile() {
  char buf[4097];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvara;
  if (const char* log = std::getenv("KELVARA_PROBE_LOG"); log && *log) {
    g_log = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_log < 0) return 3;
  }
  // SIGTERM is taken with sigwait below; blocked before the listener's thread exists.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string commandLine = CommandLineFromArguments(argc, argv);
  Log("start " + commandLine);
  ConsoleUi ui;
  LauncherActions actions;
  actions.install = [](bool silent) {
    Log(std::string("install silent=") + (silent ? "1" : "0"));
    return true;
  };
  actions.uninstall = [] { Log("uninstall"); };
  StartupLauncher launcher(commandLine, RunningFile(), ui, actions);
  std::unique_ptr<NamedMutex> mutex;
  LaunchOutcome outcome = launcher.Run(&mutex);
  Log(std::string("outcome ") + OutcomeName(outcome) + " " + launcher.HandOverArgument());
  if (outcome != LaunchOutcome::kRunProgram) return 0;
  if (!mutex || !mutex->IsOpen()) {
    Log("error no mutex");
    return 4;
  }

  std::unique_ptr<InstanceSignalListener> listener;
  if (WinError err = InstanceSignalListener::Listen(kMainWindowCaption, [] { Log("show"); }, &listener)) {
    Log("error listen " + std::to_string(err));
    return 5;
  }
  Log("listening");
  int sig = 0;
  sigwait(&stop, &sig);
  listener.reset();
  Log("exiting");
  return 0;
}
