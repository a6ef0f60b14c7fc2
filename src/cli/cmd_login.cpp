// kelvaractl login | logout: the GUI's login and logout on the same command, dialog model and
// workers. The login dialog's boxes are the command's options, its password field the secret
// read from the terminal (or one line of standard input), and its options are saved as the
// dialog saves them.
#include <cstring>
#include <iostream>
#include <memory>

#include "cli/cli.h"
#include "cli/volume_lookup.h"
#include "disk/disk_logout.h"
#include "disk/inventory.h"
#include "login/login_dialog.h"
#include "login/login_services.h"
#include "login/login_target.h"
#include "login/login_worker.h"
#include "login/logout.h"
#include "platform/machine_root.h"
#include "platform/message_catalogue.h"
#include "securevol/ansi_text.h"
#include "securevol/secure_memory.h"

namespace kelvara::cli {
namespace {

const char* kLoginUsage =
    "usage: kelvaractl login DISK:START|DISK:#N|ALIAS [--letter E|auto] [--read-only] [--fixed] [--password-stdin]\n"
    "  Logs in to a secure volume as the login dialog does. Without --letter the letter saved by\n"
    "  the last login (DefaultLetter) is taken when it is free, else the first free one from D:.\n"
    "  The options are saved for the next login as the dialog saves them.\n";
const char* kLogoutUsage = "usage: kelvaractl logout E: | --all\n";

// The frame as a console: what the workers leave for the main window.
class ConsoleSink : public FrameSink {
 public:
  void PostFrameCommand(uint32_t) override {}
  void SetPendingBalloon(const std::string& text) override { balloon = text; }
  void SetPendingError(const PendingError& e) override { message = e; }
  void SetFrameFlag(FrameFlag, bool) override {}
  void SetBusyText(uint32_t) override {}
  void WaitForBusyPopup() override {}

  PendingError message;
  std::string balloon;
};

// The main window as a console: messages go to standard error; remote volumes are logged in
// with `kelvaractl remote login`, so no header is ever fetched here.
class ConsoleLoginHost : public LoginHost {
 public:
  bool IsSelectionCurrent(const VolumeSelection& selection) override { return kelvara::IsSelectionCurrent(selection); }
  void ShowMessage(const std::string& text, const std::string&, uint32_t) override { shown.push_back(text); }
  RemoteHeaderFetch FetchRemoteHeader(const VolumeSelection&, uint32_t, std::vector<uint8_t>*) override {
    return RemoteHeaderFetch::kNotSent;
  }
  std::vector<std::string> shown;
};

// The workers' pauses pace the main window (its busy popup and the shell's view of the drives);
// a console has neither to wait for.
void NoPause(uint32_t) {}

std::string Trimmed(std::string text) {
  while (!text.empty() && text.front() == '\n') text.erase(text.begin());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (auto& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// The letter under which the driver serves this partition, or 0 (also when the drivers do not
// answer: the login then says what is wrong).
char LoggedInLetter(const LoginServices& services, const VolumeSelection& selection) {
  driver::MountTable table;
  if (!services.queryMounts || services.queryMounts(&table) != 0) return 0;
  const PartitionRecord& r = selection.record;
  for (uint32_t i = 0; i < driver::kDriveCount; ++i)
    if ((table.mask >> i & 1) && table.remoteAddress[i] == 0 && table.diskNumber[i] == selection.disk.diskNumber &&
        table.regionStart[i] >= r.startingOffset && table.regionStart[i] < r.EndOffset())
      return static_cast<char>('A' + i);
  return 0;
}

int Login(Args& args) {
  auto letterText = args.Value("--letter");
  bool readOnly = args.Flag("--read-only");
  bool fixed = args.Flag("--fixed");
  bool fromStdin = args.Flag("--password-stdin");
  auto positionals = args.Finish(1, 1);
  char letter = 0;
  bool automatic = false;
  if (letterText) {
    if (*letterText == "auto" || *letterText == GetMessageText(kMsgAutomaticLetter)) automatic = true;
    else letter = ParseDriveLetter(*letterText, LetterForm::kLetterOption);
  }

  if (auto missing = MissingMountRights()) return Fail("login " + *missing, ERROR_ACCESS_DENIED);
  VolumeSelection selection;
  std::memset(&selection, 0, sizeof selection);
  int status = kExitFailed;
  if (!FindSecureVolume(positionals[0], &selection, &status)) return status;

  auto binding = std::make_shared<driver::DriverBinding>();
  LoginServices services = BindingLoginServices(binding);
  if (char mounted = LoggedInLetter(services, selection))
    return Fail(std::string("already logged in as ") + mounted + ":");

  auto text = ReadSecret("Password: ", fromStdin);
  if (!text) return Fail(NoSecretText(fromStdin));
  SecureBuffer password(text->size() * 2 + 2);
  size_t written = 0;
  bool converted = !password.Empty() &&
                   Utf8ToAnsi(*text, reinterpret_cast<char*>(password.Data()), password.Size(), &written);
  SecureWipe(text->data(), text->size());
  if (!converted) return Fail("the password cannot be written in the Korean code page (CP949)", ERROR_INVALID_PARAMETER);

  RegistryStore store;
  ConsoleLoginHost host;
  ConsoleSink sink;
  AttachRemoteServer(&services, nullptr);  // a server process of this machine root, if one runs
  services.sleep = NoPause;
  bool letterTaken = true;
  auto runDialog = [&](LoginDialogModel& model, LoginRequest* request) {
    if (automatic) model.SelectLetter(0);
    else if (letter) letterTaken = model.SelectLetterByName(letter);
    if (!letterTaken) return LoginDialogAction::kCloseCancelled;
    model.fixedDiskChecked = fixed;
    model.SetReadOnlyChecked(readOnly);
    model.SetPassword(std::string_view(reinterpret_cast<const char*>(password.Data()), written));
    password.Wipe();
    return model.OnOk(request).action;
  };
  auto runWorker = [](const std::function<void()>& worker, uint32_t, uint32_t) { worker(); };
  LoginWorkerOutcome outcome;
  LoginCommandResult result = StartLogin(selection, host, store, services, sink, runDialog, runWorker, &outcome);
  password.Wipe();

  if (result == LoginCommandResult::kNotStarted)
    return Fail("the disk changed or the volume's header no longer reads; nothing was done", ERROR_INVALID_DATA);
  if (result == LoginCommandResult::kCancelled) {
    if (!letterTaken) return Fail(std::string(1, letter) + ": is in use or not a letter from D: to Z:", ERROR_ALREADY_EXISTS);
    if (!host.shown.empty()) return FailWith("cannot log in", Trimmed(host.shown.back()));
    return Fail("the disk changed or the volume's header no longer reads; nothing was done", ERROR_INVALID_DATA);
  }
  if (outcome.result != 0) return FailDriver("cannot log in", outcome.result, Trimmed(outcome.text) + DriverLogHint());
  std::cout << Trimmed(outcome.text) << "\n";
  if (outcome.letter)
    std::cout << outcome.letter << ": " << MachineRoot::Current().DriveMountPoint(outcome.letter).string()
              << (outcome.fileSystem.empty() ? "" : " (" + outcome.fileSystem + ")") << "\n";
  return kExitOk;
}

int Logout(Args& args) {
  bool all = args.Flag("--all");
  auto positionals = args.Finish(all ? 0 : 1, all ? 0 : 1);
  auto binding = std::make_shared<driver::DriverBinding>();
  LoginServices services = BindingLoginServices(binding);
  services.sleep = NoPause;
  ConsoleSink sink;
  auto runWorker = [](const std::function<void()>& worker, uint32_t, uint32_t) { worker(); };
  LogoutOutcome outcome;
  const char letter = all ? 0 : ParseDriveLetter(positionals[0]);
  if (all) {
    LogoutLetters letters;
    if (!MountedLetters(services, &letters))
      return FailDriver("the drivers are not available", driver::kResultNoDevice);
    outcome = StartLogoutLetters(letters, services, sink, runWorker);
  } else {
    outcome = StartLogoutVolume(letter, [](const ConfirmDialogLayout&) { return true; }, services, sink, runWorker);
  }
  if (outcome.lastFailure != 0) {
    DiskLogoutOutcome failed;
    failed.failedLetter = outcome.lastFailedLetter;
    failed.resultCode = outcome.lastFailure;
    return FailDriver(std::string("cannot log out ") + outcome.lastFailedLetter + ":", outcome.lastFailure,
                      DiskLogoutFailureText(failed));
  }
  if (all) Done("every secure volume is logged out");
  else Done(std::string(1, letter) + ": logged out");
  return kExitOk;
}

CommandRegistrar loginCommand{{"login", "log in to a secure volume (the login dialog)", kLoginUsage, Login}};
CommandRegistrar logoutCommand{{"logout", "log out of a drive letter or of every secure volume", kLogoutUsage, Logout}};

}  // namespace
}  // namespace kelvara::cli
