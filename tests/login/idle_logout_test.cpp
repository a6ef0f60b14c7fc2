// The idle check of timer 1002 and the automatic logout, with the clock and the driver's answers
// set by the test: AutoLogout 0 asks nothing, the limit against the last input (not the login),
// the 64-bit clock across the point where a 32-bit tick wraps, the counter threshold compared
// unsigned, one balloon however many volumes went, silent skips of failed dismounts, and the
// skipped turn while a login or logout worker holds the driver gate.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "login/driver_gate.h"
#include "login/idle_logout.h"
#include "login_test_support.h"
#include "machine_root_fixture.h"

namespace kelvara::testing {
namespace {

constexpr uint64_t kMinute = 60000;

struct FakeClock {
  uint64_t last = 0, now = 0;
  bool available = true;
  int inputQueries = 0;
  IdleClock Clock() {
    return {[this](uint64_t* ms) {
              ++inputQueries;
              *ms = last;
              return available;
            },
            [this] { return now; }};
  }
};

class IdleLogoutTest : public MachineRootTest {};

TEST_F(IdleLogoutTest, AutoLogoutZeroAsksForNothing) {
  FakeClock clock{0, 100 * kMinute};
  TableDriver driver;
  driver.Put('E', 1, 100);
  driver.counters['E'] = 5000;
  LoginRecordingSink sink;
  IdleLogoutCheck check([] { return 0; }, clock.Clock(), driver.Services(), sink);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check.OnTimer(), IdleCheckResult::kOff);
  EXPECT_EQ(clock.inputQueries, 0);
  EXPECT_EQ(driver.queries, 0);
  EXPECT_TRUE(driver.dismounts.empty());
}

TEST_F(IdleLogoutTest, LimitIsMeasuredFromTheLastInput) {
  struct Case {
    const char* what;
    int minutes;
    uint64_t last, now;
    bool inputKnown;
    IdleCheckResult result;
  } cases[] = {
      {"59.999 s of a 1-minute limit", 1, 1000, 1000 + kMinute - 1, true, IdleCheckResult::kNotIdle},
      {"exactly the limit", 1, 1000, 1000 + kMinute, true, IdleCheckResult::kLoggedOut},
      {"input just now after a long idle", 1, 10 * kMinute, 10 * kMinute + 5, true, IdleCheckResult::kNotIdle},
      {"clock not past the last input", 1, 5000, 5000, true, IdleCheckResult::kNotIdle},
      {"clock behind the last input", 1, 9000, 5000, true, IdleCheckResult::kNotIdle},
      {"no input time", 1, 0, 100 * kMinute, false, IdleCheckResult::kNoInputTime},
      {"9999 minutes not reached", 9999, 0, 9998 * kMinute, true, IdleCheckResult::kNotIdle},
      {"9999 minutes reached", 9999, 0, 9999 * kMinute, true, IdleCheckResult::kLoggedOut},
      // 32-bit ticks would have wrapped between the last input and now (now & 0xFFFFFFFF is
      // below the last input); the 64-bit clock still sees two minutes of idle.
      {"across a 32-bit wrap", 1, 0xFFFF0000ull, 0x100000000ull + 0xF000 + kMinute, true,
       IdleCheckResult::kLoggedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock{c.last, c.now, c.inputKnown};
    TableDriver driver;
    driver.Put('E', 1, 100);
    driver.counters['E'] = 60;
    LoginRecordingSink sink;
    IdleLogoutCheck check([&] { return c.minutes; }, clock.Clock(), driver.Services(), sink);
    EXPECT_EQ(check.OnTimer(), c.result);
    EXPECT_EQ(driver.dismounts.size(), c.result == IdleCheckResult::kLoggedOut ? 1u : 0u);
    EXPECT_EQ(clock.inputQueries, 1);
  }
}

TEST_F(IdleLogoutTest, CounterBelowTenStaysAndOneBalloonCoversEveryLogout) {
  TableDriver driver;
  driver.Put('E', 1, 100);
  driver.Put('F', 1, 200);
  driver.Put('G', 2, 100);
  driver.Put('H', 2, 300);
  driver.counters = {{'E', 9}, {'F', 10}, {'G', 4000}, {'H', -13}};  // -13: no driver answered
  LoginServices services = driver.Services();
  std::vector<char> closed;
  services.closeDriveWindows = [&](char l) { closed.push_back(l); };
  LoginRecordingSink sink;
  EXPECT_EQ(RunAutomaticLogout(services, sink), 3);
  EXPECT_EQ(driver.dismounts, (std::vector<char>{'F', 'G', 'H'})) << "E: has a counter of 9";
  EXPECT_EQ(closed, driver.dismounts) << "Explorer windows closed before each dismount";
  EXPECT_EQ(sink.balloons, std::vector<std::string>{"자동 로그아웃 되었습니다."});
  EXPECT_EQ(sink.Count(kFrameShowPendingBalloon), 1);
  EXPECT_EQ(sink.Count(kFrameRefresh), 1);
  EXPECT_EQ(driver.table.mask, 1u << ('E' - 'A'));

  // The next turn finds only E: (still below 10) and says nothing.
  LoginRecordingSink again;
  EXPECT_EQ(RunAutomaticLogout(services, again), 0);
  EXPECT_TRUE(again.balloons.empty());
  EXPECT_TRUE(again.commands.empty());
}

TEST_F(IdleLogoutTest, FailedDismountsAreSkippedAndABalloonNeedsOneSuccess) {
  struct Case {
    std::map<char, int32_t> fails;
    int loggedOut;
  } cases[] = {{{{'E', 157}}, 1}, {{{'E', 157}, {'F', 156}}, 0}};
  for (const auto& c : cases) {
    TableDriver driver;
    driver.Put('E', 1, 100);
    driver.Put('F', 1, 200);
    driver.counters = {{'E', 100}, {'F', 100}};
    driver.dismountFails = c.fails;
    LoginRecordingSink sink;
    EXPECT_EQ(RunAutomaticLogout(driver.Services(), sink), c.loggedOut);
    EXPECT_EQ(driver.dismounts.size(), 2u) << "both tried";
    EXPECT_EQ(sink.balloons.size(), c.loggedOut ? 1u : 0u);
    EXPECT_EQ(sink.Count(kFrameRefresh), c.loggedOut ? 1 : 0);
  }

  TableDriver none;
  none.Put('E', 1, 100);
  none.counters['E'] = 100;
  none.queryResult = 156;  // no driver device
  LoginRecordingSink sink;
  EXPECT_EQ(RunAutomaticLogout(none.Services(), sink), 0);
  EXPECT_TRUE(none.dismounts.empty());
}

TEST_F(IdleLogoutTest, TimerStopsAroundTheLogoutAndTheTurnIsSkippedWhileAWorkerRuns) {
  FakeClock clock{0, 5 * kMinute};
  TableDriver driver;
  driver.Put('E', 1, 100);
  driver.counters['E'] = 300;
  LoginRecordingSink sink;
  IdleLogoutCheck check([] { return 2; }, clock.Clock(), driver.Services(), sink);

  std::atomic<bool> held{false}, release{false};
  std::thread worker([&] {
    DriverWorkLock gate;
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  std::vector<std::string> timer;
  auto stop = [&] { timer.push_back("stop"); };
  auto start = [&](uint32_t ms) { timer.push_back("start " + std::to_string(ms)); };
  EXPECT_EQ(check.OnTimer(stop, start), IdleCheckResult::kWorkerRunning);
  EXPECT_EQ(driver.queries, 0) << "no driver call beside a running worker";
  EXPECT_TRUE(timer.empty()) << "the timer keeps running";
  release = true;
  worker.join();

  EXPECT_EQ(check.OnTimer(stop, start), IdleCheckResult::kLoggedOut);
  EXPECT_EQ(check.LastLoggedOut(), 1);
  EXPECT_EQ(timer, (std::vector<std::string>{"stop", "start 30000"}));
  // Still idle: the next turns repeat the step, which finds nothing and shows nothing.
  EXPECT_EQ(check.OnTimer(stop, start), IdleCheckResult::kLoggedOut);
  EXPECT_EQ(check.LastLoggedOut(), 0);
  EXPECT_EQ(sink.balloons.size(), 1u);
}

}  // namespace
}  // namespace kelvara::testing
