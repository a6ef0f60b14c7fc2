/*
 * Dismounts one letter or a list of letters and tallies the results in a LogoutOutcome. The Start
 * functions hand a worker to runWorker, and each worker holds the driver gate, has device events
 * ignored around its dismounts and finishes with EndDiskWork. MountedLetters produces a list in
 * the form that the list worker takes.
 */
#include "login/logout.h"

#include "disk/disk_operation.h"
#include "login/driver_gate.h"

namespace kelvara {
namespace {

int32_t Dismount(const LoginServices& services, char letter) {
  return services.dismountDrive ? services.dismountDrive(letter) : driver::kResultNotBound;
}

// A later success does not erase a failure: if D succeeds, E fails with 5 and F succeeds, the
// tally is 3 attempted, 2 logged out, last failure 5 at E.
void Count(LogoutOutcome* outcome, char letter, int32_t result) {
  ++outcome->attempted;
  if (result == 0) {
    ++outcome->loggedOut;
  } else {
    outcome->lastFailure = result;
    outcome->lastFailedLetter = letter;
  }
}

}  // namespace

ConfirmDialogLayout LogoutConfirmLayout() { return ConfirmDialogLayout{}; }

LogoutOutcome RunLogoutVolumeWorker(char letter, const LoginServices& services, FrameSink& sink) {
  DriverWorkLock gate;
  LogoutOutcome outcome;
  outcome.confirmed = true;
  sink.WaitForBusyPopup();
  sink.SetFrameFlag(FrameFlag::IgnoreDeviceEvents, true);
  Count(&outcome, letter, Dismount(services, letter));
  if (services.sleep) services.sleep(1000);
  // Cleared only after the pause, so events that arrive shortly after the dismount are still
  // ignored.
  sink.SetFrameFlag(FrameFlag::IgnoreDeviceEvents, false);
  EndDiskWork(sink);
  return outcome;
}

LogoutOutcome StartLogoutVolume(char letter, const ConfirmFn& confirm, const LoginServices& services, FrameSink& sink,
                                const RunWorkerFn& runWorker) {
  LogoutOutcome outcome;
  if (letter < 'A' || letter > 'Z') return outcome;
  if (!confirm || !confirm(LogoutConfirmLayout())) return outcome;
  // The lambda writes to a local that is returned right after, so runWorker must finish the work
  // before it returns.
  runWorker([&] { outcome = RunLogoutVolumeWorker(letter, services, sink); }, kMsgLoggingOut, kMsgBusyTitle);
  return outcome;
}

LogoutOutcome RunLogoutLettersWorker(const LogoutLetters& letters, const LoginServices& services, FrameSink& sink) {
  DriverWorkLock gate;
  LogoutOutcome outcome;
  sink.WaitForBusyPopup();
  sink.SetFrameFlag(FrameFlag::IgnoreDeviceEvents, true);
  for (char letter : letters) {
    // Unused drive slots hold 0 and are skipped without being counted or paused for.
    if (letter <= 0) continue;
    Count(&outcome, letter, Dismount(services, letter));
    if (services.sleep) services.sleep(kLogoutPauseMs);
  }
  sink.SetFrameFlag(FrameFlag::IgnoreDeviceEvents, false);
  EndDiskWork(sink);
  return outcome;
}

LogoutOutcome StartLogoutLetters(const LogoutLetters& letters, const LoginServices& services, FrameSink& sink,
                                 const RunWorkerFn& runWorker) {
  LogoutOutcome outcome;
  runWorker([&] { outcome = RunLogoutLettersWorker(letters, services, sink); }, kMsgLoggingOut, kMsgBusyTitle);
  return outcome;
}

bool MountedLetters(const LoginServices& services, LogoutLetters* letters) {
  // Emptied first, so a caller that gets false has no stale letters in the list.
  letters->fill(0);
  driver::MountTable table{};
  if (!services.queryMounts || services.queryMounts(&table) != 0) return false;
  // Bit i of the mask stands for letter 'A' + i: a mask of 0x18 puts D in entry 3 and E in entry
  // 4.
  for (uint32_t i = 0; i < driver::kDriveCount; ++i)
    if (table.mask >> i & 1) (*letters)[i] = static_cast<char>('A' + i);
  return true;
}

}  // namespace kelvara
