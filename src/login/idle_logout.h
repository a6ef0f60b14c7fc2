// Automatic logout on idle: the check that timer 1002 of the main window runs every 30 seconds,
// and the logout of every mounted secure volume it starts once nobody has touched keyboard or
// mouse for the AutoLogout minutes. Both run on the main thread; the check skips its turn while
// a login or logout worker holds the driver gate, and picks the logout up 30 seconds later.
#pragma once
#include <cstdint>
#include <functional>

#include "login/login_services.h"
#include "platform/frame_sink.h"

namespace kelvara {

inline constexpr uint32_t kIdleTimerId = 1002;
inline constexpr uint32_t kIdleTimerPeriodMs = 30000;
inline constexpr uint32_t kMsgAutoLogout = 363;      // "자동 로그아웃 되었습니다."
inline constexpr uint32_t kAutoLogoutMinCounter = 10;  // letters whose counter is below stay

// Where the check learns the time. Both on one monotonic millisecond clock of 64 bits, so that
// no wrap of a 32-bit tick can make the idle time look negative.
struct IdleClock {
  // The time of the last keyboard or mouse input; false when it cannot be had.
  std::function<bool(uint64_t* lastInputMs)> lastInput;
  std::function<uint64_t()> now;
};
// The platform's: last input from the X server or the program itself (platform/idle_time.h).
IdleClock PlatformIdleClock();

// The automatic logout: every letter of the mount table whose counter is at least 10 (compared
// unsigned) is dismounted, after its Explorer windows are closed; when at least one went, one
// balloon (363) and a refresh (1002). Returns the number of letters logged out.
int RunAutomaticLogout(const LoginServices& services, FrameSink& sink);

enum class IdleCheckResult {
  kOff,            // AutoLogout is 0: nothing was asked
  kNoInputTime,    // the last input time could not be had
  kNotIdle,        // input within the limit (or the clock is not past the last input)
  kWorkerRunning,  // idle, but a login or logout worker runs: skipped this time
  kLoggedOut,      // the automatic logout ran (see loggedOut)
};

class IdleLogoutCheck {
 public:
  // idleLimitMinutes: the cached AutoLogout (0 = off), read at every check.
  IdleLogoutCheck(std::function<int()> idleLimitMinutes, IdleClock clock, LoginServices services, FrameSink& sink);

  // One expiry of timer 1002. stopTimer/startTimer stop timer 1002 around the logout and start
  // it again with 30000 ms (the GUI's QTimer; may be empty).
  IdleCheckResult OnTimer(const std::function<void()>& stopTimer = nullptr,
                          const std::function<void(uint32_t periodMs)>& startTimer = nullptr);
  int LastLoggedOut() const { return loggedOut_; }

 private:
  std::function<int()> limit_;
  IdleClock clock_;
  LoginServices services_;
  FrameSink& sink_;
  int loggedOut_ = 0;
};

}  // namespace kelvara
