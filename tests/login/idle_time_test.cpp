// The platform's idle time: without a display the program's own last input counts (from the
// start until the first noted input); with a display (a private Xvfb server) the screen saver
// extension answers, its idle time grows while nothing happens and drops when the XTest
// extension fakes a pointer motion.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "machine_root_fixture.h"
#include "platform/idle_time.h"

extern char** environ;

namespace kelvara::testing {
namespace {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// DISPLAY for the scope of one test.
class DisplayVariable {
 public:
  explicit DisplayVariable(const char* value) {
    if (const char* old = getenv("DISPLAY")) old_ = old, had_ = true;
    if (value) setenv("DISPLAY", value, 1);
    else unsetenv("DISPLAY");
  }
  ~DisplayVariable() {
    if (had_) setenv("DISPLAY", old_.c_str(), 1);
    else unsetenv("DISPLAY");
  }

 private:
  std::string old_;
  bool had_ = false;
};

// A private X server; its display name once it is ready. -noreset: a server that resets when
// its last client leaves would restart its idle time with every short query connection.
class XvfbServer {
 public:
  bool Start(std::string* why) {
    int fds[2];
    if (pipe(fds) != 0) return *why = "pipe", false;
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return *why = "Xvfb cannot be started", false;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
      if (poll(&p, 1, 200) <= 0) continue;
      char c[16];
      ssize_t n = read(fds[0], c, sizeof c);
      if (n <= 0) break;
      number.append(c, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) return *why = "Xvfb did not report a display", false;
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }
  ~XvfbServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Fakes a pointer motion through the XTest extension (libX11 and libXtst loaded at run time).
bool FakePointerMotion(const std::string& display, int x, int y) {
  void* x11 = dlopen("libX11.so.6", RTLD_NOW);
  void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
  bool ok = false;
  if (x11 && xtst) {
    using Open = void* (*)(const char*);
    using Close = int (*)(void*);
    using Sync = int (*)(void*, int);
    using Motion = int (*)(void*, int, int, int, unsigned long);
    auto open = reinterpret_cast<Open>(dlsym(x11, "XOpenDisplay"));
    auto close = reinterpret_cast<Close>(dlsym(x11, "XCloseDisplay"));
    auto sync = reinterpret_cast<Sync>(dlsym(x11, "XSync"));
    auto motion = reinterpret_cast<Motion>(dlsym(xtst, "XTestFakeMotionEvent"));
    if (open && close && sync && motion) {
      if (void* dpy = open(display.c_str())) {
        ok = motion(dpy, 0, x, y, 0) != 0;
        sync(dpy, 0);
        close(dpy);
      }
    }
  }
  if (xtst) dlclose(xtst);
  // libX11 stays loaded: it registers handlers that must outlive dlclose.
  return ok;
}

class IdleTimeTest : public MachineRootTest {};

TEST_F(IdleTimeTest, WithoutADisplayTheProgramsOwnInputCounts) {
  DisplayVariable none(nullptr);
  uint64_t last = 0, idle = 0;
  EXPECT_FALSE(DisplayIdleMs("", &idle));
  IdleTimeSource source = IdleTimeSource::kDisplay;
  ASSERT_TRUE(LastInputTime(&last, &source));
  EXPECT_EQ(source, IdleTimeSource::kProgram);
  EXPECT_LE(last, MonotonicMs()) << "the program's start, before the first noted input";

  Sleep(30);
  uint64_t before = MonotonicMs();
  NoteProgramInput();
  ASSERT_TRUE(LastInputTime(&last, &source));
  EXPECT_GE(last, before);
  EXPECT_LE(last, MonotonicMs());
  Sleep(50);
  uint64_t later = 0;
  ASSERT_TRUE(LastInputTime(&later, &source));
  EXPECT_EQ(later, last) << "no input since: the last input time stays";
  EXPECT_GE(MonotonicMs() - later, 50u);
}

TEST_F(IdleTimeTest, DisplayThatCannotBeOpenedFallsBackToTheProgram) {
  DisplayVariable bad(":9876");  // nothing listens there
  uint64_t idle = 0, last = 0;
  EXPECT_FALSE(DisplayIdleMs("", &idle));
  IdleTimeSource source = IdleTimeSource::kDisplay;
  ASSERT_TRUE(LastInputTime(&last, &source));
  EXPECT_EQ(source, IdleTimeSource::kProgram);
}

TEST_F(IdleTimeTest, DisplayIdleGrowsAndFakedInputResetsIt) {
  if (!DisplayIdleSupported()) GTEST_SKIP() << "built without libX11/libXss";
  if (!HaveTool("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  XvfbServer server;
  std::string why;
  if (!server.Start(&why)) GTEST_SKIP() << why;

  uint64_t first = 0, second = 0;
  ASSERT_TRUE(DisplayIdleMs(server.Display(), &first));
  Sleep(400);
  ASSERT_TRUE(DisplayIdleMs(server.Display(), &second));
  EXPECT_GE(second, first + 300) << "idle grows while nothing happens";

  DisplayVariable display(server.Display().c_str());
  IdleTimeSource source = IdleTimeSource::kProgram;
  uint64_t last = 0;
  ASSERT_TRUE(LastInputTime(&last, &source));
  EXPECT_EQ(source, IdleTimeSource::kDisplay);
  EXPECT_LE(last + 300, MonotonicMs());

  if (!FakePointerMotion(server.Display(), 10, 20)) GTEST_SKIP() << "the XTest extension is not usable";
  uint64_t after = 0;
  ASSERT_TRUE(DisplayIdleMs(server.Display(), &after));
  EXPECT_LT(after, 200u) << "input resets the idle time";
  uint64_t lastAfter = 0;
  ASSERT_TRUE(LastInputTime(&lastAfter, &source));
  EXPECT_GT(lastAfter, last) << "the last input moved to the faked motion";
}

}  // namespace
}  // namespace kelvara::testing
