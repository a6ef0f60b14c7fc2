// kelvaractl install|uninstall|autostart: the program's installation on this machine, its removal
// and its start at logon, headless, on the same code as the program's own "/INSTALL",
// "/UNINSTALL" and options dialog.
#include <cstring>
#include <iostream>

#include "cli/cli.h"
#include "install/autostart.h"
#include "install/deployment.h"
#include "install/installation.h"
#include "platform/registry_store.h"
#include "platform/system_info.h"
#include "scheduler/launcher_unit.h"

namespace kelvara::cli {
namespace {

// Three handlers parse their own options, hand the work to the install library and turn its answer
// into a printed line and an exit code. Install picks a program file, asks, then deploys it;
// Uninstall asks, removes, then checks what is left. Autostart first sees that the scheduler
// library is unpacked, then drives a SchedulerBinding. The registrar objects at the end tie each
// handler to its command name and usage text.
const char* kInstallUsage =
    "usage: kelvaractl install [--from FILE] [--yes]\n"
    "  copies Kelvara.exe into the install folder and makes its menu entries (\"Kelvara\",\n"
    "  \"Kelvara 삭제\" in the NORVEX folder), its desktop entry and its icons; as root on the\n"
    "  system's machine root for every user (/opt, /usr/share), through pkexec. FILE is the program\n"
    "  to install; by default the program last started (AppPath), else Kelvara.exe beside\n"
    "  kelvaractl. Asks first on a terminal unless --yes.\n";
const char* kUninstallUsage =
    "usage: kelvaractl uninstall [--yes]\n"
    "  removes the installed program, its entries and icons, its start at logon, the remote\n"
    "  server's firewall rule and the settings (SOFTWARE\\NORVEX); the drivers stay.\n";
const char* kAutostartUsage =
    "usage: kelvaractl autostart on|off|status [--json]\n"
    "  on     starts the installed program at every logon (a systemd user unit through the\n"
    "         scheduler library; on Windows versions before Vista the Run key and an XDG\n"
    "         autostart entry)\n"
    "  off    removes that registration\n"
    "  status whether the installed program is registered\n";

// Tries the recorded AppPath first, then the folder of the running tool. An empty path means
// neither place holds a regular file, and Install turns that into its "name it with --from"
// failure.
std::filesystem::path DefaultProgramFile() {
  char appPath[4096];
  if (RegistryStore().ReadValue(RegRoot::LocalMachine, kKelvaraKey, setting::kAppPath, appPath, sizeof appPath)) {
    // The length is bounded by the buffer, so a stored value that fills all 4096 bytes without a
    // terminator is not read past its end.
    std::filesystem::path started(std::string(appPath, strnlen(appPath, sizeof appPath)));
    // A recorded path whose file has since been moved or deleted is passed over here, and the
    // search goes on beside the tool.
    if (std::filesystem::is_regular_file(started)) return started;
  }
  std::filesystem::path beside = install::RunningProgramFile().parent_path() / install::kProgramFileName;
  if (std::filesystem::is_regular_file(beside)) return beside;
  return {};
}

int Install(Args& args) {
  auto from = args.Value("--from");
  bool yes = args.Flag("--yes");
  args.Finish(0, 0);
  std::filesystem::path program = from ? std::filesystem::path(*from) : DefaultProgramFile();
  if (program.empty()) return Fail("no Kelvara.exe to install was found; name it with --from FILE", ERROR_FILE_NOT_FOUND);
  std::error_code ec;
  // Repeats the check for a path given with --from. The error_code overload turns a path that
  // cannot be examined into this message instead of an exception.
  if (!std::filesystem::is_regular_file(program, ec)) return Fail(program.string() + " is not a file", ERROR_FILE_NOT_FOUND);
  // The file is checked before the question, so nobody confirms an installation that has nothing
  // to copy. A refusal ends with kExitFailed and changes nothing.
  if (!Confirm(install::InstallQuestionText(), yes)) return kExitFailed;
  install::InstallReport report;
  if (!install::Install(program, {}, &report)) return Fail("the installation is incomplete: " + report.detail, report.error);
  Done("installed " + (install::InstallFolder() / install::kProgramFileName).string());
  return kExitOk;
}

int Uninstall(Args& args) {
  bool yes = args.Flag("--yes");
  args.Finish(0, 0);
  if (!Confirm("Remove the program and its settings? 프로그램을 삭제 하시겠습니까?", yes)) return kExitFailed;
  install::Uninstall();
  // The outcome is judged by asking again whether the program is installed, since the removal
  // call's own result is not used here.
  if (install::IsInstalled())
    return Fail("the program file stays: " + (install::InstallFolder() / install::kProgramFileName).string());
  Done("the program is removed: 프로그램이 삭제 되었습니다.");
  return kExitOk;
}

// The scheduler library lives in the working folder, where the program's every start unpacks it;
// without a program run it is unpacked here from the package this tool carries.
void EnsureSchedulerLibrary() {
  // Nothing is unpacked before Vista, where the Run key is used instead, nor when the library file
  // already exists; an existing copy is left as it is.
  if (!IsVistaOrLater() || std::filesystem::exists(install::WorkingFolderPath() / install::kSchedulerLibrary)) return;
  install::DeployEmbeddedPackage();
}

// Handles all three words with one binding. Only "on" requires an installed program, so "off" can
// still clear a registration left after the program is gone.
int Autostart(Args& args) {
  std::string action = args.Subcommand();
  bool json = args.Flag("--json");
  args.Finish(0, 0);
  // Checked before the library is unpacked, so a mistyped word writes nothing to disk.
  if (action != "on" && action != "off" && action != "status")
    throw UsageError{"expected on, off or status, not '" + action + "'"};
  // Has to come before the binding is constructed, so that the library file is in place whenever
  // the binding looks for it. This applies to "status" too, which may therefore unpack files.
  EnsureSchedulerLibrary();
  install::SchedulerBinding binding;
  if (action == "on") {
    if (!install::IsInstalled()) return Fail("the program is not installed: run 'kelvaractl install' first", ERROR_FILE_NOT_FOUND);
    if (!binding.EnableAutostart()) return Fail("the start at logon could not be registered");
    Done("start at logon registered");
    return kExitOk;
  }
  if (action == "off") {
    if (!binding.DisableAutostart()) return Fail("the start at logon could not be removed");
    Done("start at logon removed");
    return kExitOk;
  }
  bool enabled = binding.IsAutostartEnabled();
  // Names the mechanism in use, not the state: a disabled start still prints the place where it
  // would be registered, as "disabled (...)". Only the text output shows it; JSON reports the
  // bound library as a boolean.
  const std::string through = binding.LibraryBound()
                                  ? scheduler::LauncherUnitFile().string()
                                  : std::string("Run value \"") + install::kRunValueName + "\" and autostart entry";
  if (json) {
    std::cout << "{\"enabled\":" << (enabled ? "true" : "false") << ",\"library\":"
              << (binding.LibraryBound() ? "true" : "false") << "}\n";
  } else {
    std::cout << (enabled ? "enabled" : "disabled") << " (" << through << ")\n";
  }
  return kExitOk;
}

// Constructed during static initialisation, before main runs. The usage pointers are
// constant-initialised from literals, so they are already valid at that point.
CommandRegistrar installCommand{{"install", "install the program on this machine", kInstallUsage, Install}};
CommandRegistrar uninstallCommand{{"uninstall", "remove the installed program and its settings", kUninstallUsage, Uninstall}};
CommandRegistrar autostartCommand{{"autostart", "start the installed program at logon (on|off|status)", kAutostartUsage, Autostart,
                                     {{"on", kAutostartUsage}, {"off", kAutostartUsage}, {"status", kAutostartUsage}}}};

}  // namespace
}  // namespace kelvara::cli
