/*
 * Logs mounted drives out once the user has been idle for the configured number of minutes. Each
 * timer tick compares the last input time with the clock, then tries the driver gate, and only
 * with the gate held walks the mount table and dismounts drives. The outcome goes to the frame as
 * a balloon text and posted commands.
 */
#include "login/idle_logout.h"

#include "login/driver_gate.h"
#include "platform/idle_time.h"
#include "platform/message_catalogue.h"

namespace kelvara {

IdleClock PlatformIdleClock() {
  IdleClock clock;
  clock.lastInput = [](uint64_t* ms) { return LastInputTime(ms); };
  clock.now = [] { return MonotonicMs(); };
  return clock;
}

int RunAutomaticLogout(const LoginServices& services, FrameSink& sink) {
  driver::MountTable table{};
  // Without a driver the mask stays empty and nothing happens.
  if (!services.queryMounts || services.queryMounts(&table) != 0) table.mask = 0;
  int loggedOut = 0;
  for (uint32_t i = 0; i < driver::kDriveCount; ++i) {
    // Bit 0 stands for A, so a mask of 8 selects only D.
    if (!(table.mask >> i & 1)) continue;
    const char letter = static_cast<char>('A' + i);
    const int32_t counter = services.queryDriveCounter ? services.queryDriveCounter(letter) : 0;
    // The cast turns a negative counter into a large number, so -1 becomes 4294967295 and does not
    // skip the drive.
    if (static_cast<uint32_t>(counter) < kAutoLogoutMinCounter) continue;
    if (services.closeDriveWindows) services.closeDriveWindows(letter);
    if (services.dismountDrive && services.dismountDrive(letter) == 0) ++loggedOut;
  }
  if (loggedOut > 0) {
    // The text is stored before the command that shows it is posted.
    sink.SetPendingBalloon(GetMessageText(kMsgAutoLogout));
    sink.PostFrameCommand(kFrameShowPendingBalloon);
    sink.PostFrameCommand(kFrameRefresh);
  }
  return loggedOut;
}

IdleLogoutCheck::IdleLogoutCheck(std::function<int()> idleLimitMinutes, IdleClock clock, LoginServices services,
                                 FrameSink& sink)
    : limit_(std::move(idleLimitMinutes)), clock_(std::move(clock)), services_(std::move(services)), sink_(sink) {}

IdleCheckResult IdleLogoutCheck::OnTimer(const std::function<void()>& stopTimer,
                                         const std::function<void(uint32_t)>& startTimer) {
  loggedOut_ = 0;
  const int minutes = limit_ ? limit_() : 0;
  if (minutes <= 0) return IdleCheckResult::kOff;
  uint64_t lastInput = 0;
  if (!clock_.lastInput || !clock_.lastInput(&lastInput)) return IdleCheckResult::kNoInputTime;
  const uint64_t now = clock_.now ? clock_.now() : 0;
  // Keeps the unsigned subtraction below from wrapping when the last input is not older than now.
  if (now <= lastInput) return IdleCheckResult::kNotIdle;
  // A limit of 10 minutes is 600000 ms; the product is computed in 64 bits.
  if (now - lastInput < static_cast<uint64_t>(minutes) * 60000u) return IdleCheckResult::kNotIdle;

  DriverWorkTryLock gate;
  if (!gate.Acquired()) return IdleCheckResult::kWorkerRunning;
  // The timer is stopped during the logout and started afterwards, while the gate is still held.
  if (stopTimer) stopTimer();
  loggedOut_ = RunAutomaticLogout(services_, sink_);
  if (startTimer) startTimer(kIdleTimerPeriodMs);
  return IdleCheckResult::kLoggedOut;
}

}  // namespace kelvara
