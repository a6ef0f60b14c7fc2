// The start-up launcher as the user meets it: each start is its own process (the probe program)
// on the test's machine root, and what each one shows and does is read from their shared log.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "app/frame/startup_launcher.h"
#include "install/deployment.h"
#include "machine_root_fixture.h"
#include "platform/drive_letters.h"
#include "platform/file_version.h"
#include "platform/instance_signal.h"
#include "platform/registry_store.h"

extern char** environ;

namespace kelvara {
namespace {

using namespace std::chrono_literals;

struct LogLine {
  pid_t pid = 0;
  std::string what;
};

class LauncherTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    logPath_ = RootPath() / "probe.log";
    setenv("KELVARA_PROBE_LOG", logPath_.c_str(), 1);
    unsetenv("KELVARA_PROBE_ANSWER");
    ASSERT_TRUE(std::filesystem::exists(Probe())) << Probe();
    ASSERT_TRUE(ReadFileVersion(Probe(), &buildVersion_)) << "the probe carries no version note";
  }
  void TearDown() override {
    // Every probe that still runs is one these tests started (directly or as a working copy).
    for (const LogLine& l : Log())
      if (l.what == "listening" && CountOf(l.pid, "exiting") == 0) ::kill(l.pid, SIGTERM);
    for (pid_t pid : children_) WaitExit(pid, 5s);
    MachineRootTest::TearDown();
  }

  static std::filesystem::path Probe() { return testing::BuildPath("tests/app/launcher/kelvara-launcher-probe"); }

  // A copy of the probe as a program file the user could start (0700), versioned as asked.
  std::filesystem::path PlaceProgram(const std::filesystem::path& file, const char* version = nullptr) {
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::copy_file(Probe(), file, std::filesystem::copy_options::overwrite_existing);
    ::chmod(file.c_str(), 0700);
    if (version) Stamp(file, version);
    return file;
  }
  static void Stamp(const std::filesystem::path& file, const char* version) {
    auto r = testing::RunProcess({testing::BuildPath("src/platform/tools/kelvara-stamp-version").string(), file.string(),
                                  version});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  static std::string VersionOf(const std::filesystem::path& file) {
    FileVersion v;
    return ReadFileVersion(file, &v) ? v.ToString() : "unversioned";
  }

  // Starts program with the arguments; its output goes to a file, so that a working copy it
  // starts cannot keep a pipe of ours open.
  pid_t Start(const std::filesystem::path& program, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (RootPath() / "probe.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argvText{program.string()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    if (rc == 0) children_.push_back(pid);
    return rc == 0 ? pid : -1;
  }
  // The exit code, or -1 when it still runs after the timeout.
  int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        std::erase(children_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Runs one start to its end (it must end within a few seconds).
  pid_t RunToEnd(const std::filesystem::path& program, const std::vector<std::string>& args) {
    pid_t pid = Start(program, args);
    EXPECT_EQ(WaitExit(pid, 10s), 0) << "the start did not end";
    return pid;
  }

  std::vector<LogLine> Log() const {
    std::vector<LogLine> lines;
    std::istringstream in(testing::ReadTextFile(logPath_));
    std::string line;
    while (std::getline(in, line)) {
      LogLine l;
      size_t space = line.find(' ');
      l.pid = std::atoi(line.substr(0, space).c_str());
      l.what = space == std::string::npos ? "" : line.substr(space + 1);
      lines.push_back(l);
    }
    return lines;
  }
  // What one process logged, in order.
  std::vector<std::string> LogOf(pid_t pid) const {
    std::vector<std::string> out;
    for (const LogLine& l : Log())
      if (l.pid == pid) out.push_back(l.what);
    return out;
  }
  // The first process other than those in `except` that logged `what`; 0 when none in time.
  pid_t WaitForLog(const std::string& what, const std::vector<pid_t>& except = {},
                   std::chrono::milliseconds timeout = 10s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      for (const LogLine& l : Log())
        if (l.what == what && std::find(except.begin(), except.end(), l.pid) == except.end()) return l.pid;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return 0;
  }
  size_t CountOf(pid_t pid, const std::string& what) const {
    auto lines = LogOf(pid);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), what));
  }

  std::string AppPath() {
    char buf[4096];
    return RegistryStore().ReadValue(RegRoot::LocalMachine, kKelvaraKey, setting::kAppPath, buf, sizeof buf)
               ? std::string(buf, strnlen(buf, sizeof buf))
               : "<absent>";
  }
  std::filesystem::path WorkingFolder() const { return RootPath() / "temp" / "Norvault"; }
  std::filesystem::path InstalledCopy() const { return install::InstallFolder() / "Kelvara.exe"; }

  // The running program after a hand-over from `started`: the working copy's pid.
  pid_t HandOver(const std::filesystem::path& started, const std::vector<std::string>& args = {}) {
    pid_t launcher = RunToEnd(started, args);
    pid_t running = WaitForLog("listening");
    EXPECT_NE(running, 0) << testing::ReadTextFile(logPath_);
    EXPECT_NE(running, launcher);
    return running;
  }

  std::filesystem::path logPath_;
  FileVersion buildVersion_;
  std::vector<pid_t> children_;
};

TEST_F(LauncherTest, AStartHandsOverToAWorkingCopyThatRuns) {
  std::filesystem::path started = PlaceProgram(RootPath() / "media/stick/Kelvara.exe");
  ::chmod(started.c_str(), 0755);  // as a file on a stick may be: the copy is private all the same
  pid_t launcher = RunToEnd(started, {});
  pid_t running = WaitForLog("listening");
  ASSERT_NE(running, 0) << testing::ReadTextFile(logPath_);

  EXPECT_EQ(LogOf(launcher), (std::vector<std::string>{"start ", "outcome handed-over /NORVEX"}));
  EXPECT_EQ(LogOf(running), (std::vector<std::string>{"start /NORVEX", "outcome run-program ", "listening"}));
  EXPECT_EQ(AppPath(), started.string());

  // The working copy is the started file, private to this user, and runs from its folder.
  std::filesystem::path copy = WorkingFolder() / "Kelvara.exe";
  struct stat st;
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(testing::ReadTextFile(copy), testing::ReadTextFile(started));
  ASSERT_EQ(::lstat(WorkingFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(running) + "/exe"), copy);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(running) + "/cwd"), WorkingFolder());
  // It is a session of its own: it outlives the terminal the user started from.
  EXPECT_EQ(::getsid(running), running);
}

TEST_F(LauncherTest, LaterStartsBringTheRunningCopyForward) {
  std::filesystem::path started = PlaceProgram(RootPath() / "media/Kelvara.exe");
  pid_t running = HandOver(started);
  ASSERT_NE(running, 0);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> log;  // what the later start logs
    bool shows;                    // the running copy is asked to show its window
  };
  const Case cases[] = {
      {{}, {"start ", "outcome already-running "}, true},
      {{"/UNINSTALL"}, {"start /UNINSTALL", "message 200 16", "outcome already-running "}, true},
      {{"/NORVEXE"}, {"start /NORVEXE", "outcome already-running "}, true},
      {{"/SOMETHING"}, {"start /SOMETHING", "outcome already-running "}, true},
      // The installation runs whether or not a copy runs, and leaves the running one alone.
      {{"/INSTALL"}, {"start /INSTALL", "install silent=1", "outcome installed "}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no argument)" : c.args[0]);
    size_t showsBefore = CountOf(running, "show");
    auto begin = std::chrono::steady_clock::now();
    pid_t later = RunToEnd(started, c.args);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_EQ(LogOf(later), c.log);
    EXPECT_EQ(CountOf(running, "show"), showsBefore + (c.shows ? 1 : 0));
    if (c.shows) {
      // The running copy shows its window before the later start ends, and after its message.
      std::vector<LogLine> log = Log();
      auto at = [&](pid_t pid, const std::string& what) {
        size_t found = log.size();
        for (size_t i = 0; i < log.size(); ++i)
          if (log[i].pid == pid && log[i].what == what) found = i;
        return found;
      };
      size_t shown = at(running, "show");
      EXPECT_LT(shown, at(later, c.log.back()));
      if (c.args == std::vector<std::string>{"/UNINSTALL"}) {
        EXPECT_LT(at(later, "message 200 16"), shown);
      }
    }
  }
  // No later start took the program over, and the running copy never lost its socket.
  EXPECT_EQ(WaitForLog("listening", {running}, 1s), 0);
  EXPECT_TRUE(SignalRunningInstance(kMainWindowCaption));
}

TEST_F(LauncherTest, TheRunningCopyIgnoresGarbageOnItsSocket) {
  pid_t running = HandOver(PlaceProgram(RootPath() / "media/Kelvara.exe"));
  ASSERT_NE(running, 0);
  for (const std::string& request : std::vector<std::string>{"hello", "SHOW", std::string(10000, 'x')}) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, InstanceSignalPath(kMainWindowCaption).c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    char answer[8];
    EXPECT_LE(::recv(fd, answer, sizeof answer, 0), 0);  // closed unanswered
    ::close(fd);
  }
  EXPECT_EQ(CountOf(running, "show"), 0u);
  EXPECT_TRUE(SignalRunningInstance(kMainWindowCaption));
  EXPECT_EQ(WaitForLog("show"), running);
}

TEST_F(LauncherTest, TheHandOverNamesTheDriveTheFileWasStartedFrom) {
  MachineRoot root = Machine();
  ASSERT_EQ(DefineDriveLetter('E', VolumeIdentity::DeviceName("\\Device\\KelvaraTest0")), ERROR_SUCCESS);
  ASSERT_EQ(DefineDriveLetter('B', VolumeIdentity::DeviceName("\\Device\\KelvaraTest1")), ERROR_SUCCESS);
  struct Case {
    const char* name;
    std::filesystem::path started;
    std::string argument;
  };
  const Case cases[] = {
      {"root of E", root.DriveMountPoint('E') / "Kelvara.exe", "/NORVEXE"},
      {"folder on E", root.DriveMountPoint('E') / "tools/x/Kelvara.exe", "/NORVEXE"},
      // A folder that looks like a drive but names no volume in the table.
      {"letter not defined", root.DriveMountPoint('F') / "Kelvara.exe", "/NORVEX"},
      // Floppy letters never carry copies.
      {"letter B", root.DriveMountPoint('B') / "Kelvara.exe", "/NORVEX"},
      {"outside every drive", RootPath() / "media/Kelvara.exe", "/NORVEX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceProgram(c.started);
    pid_t launcher = RunToEnd(c.started, {});
    EXPECT_EQ(LogOf(launcher), (std::vector<std::string>{"start ", "outcome handed-over " + c.argument}));
    pid_t running = WaitForLog("listening");
    ASSERT_NE(running, 0);
    EXPECT_EQ(LogOf(running).front(), "start " + c.argument);
    EXPECT_EQ(AppPath(), c.started.string());
    ASSERT_EQ(::kill(running, SIGTERM), 0);
    // Its log line "listening" must not be found again by the next case.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (CountOf(running, "exiting") == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(CountOf(running, "exiting"), 1u);
    std::filesystem::remove(logPath_);
  }
}

TEST_F(LauncherTest, TheWorkingCopyRefreshesOlderCopies) {
  MachineRoot root = Machine();
  ASSERT_EQ(DefineDriveLetter('E', VolumeIdentity::DeviceName("\\Device\\KelvaraTest0")), ERROR_SUCCESS);
  const std::string newer = buildVersion_.ToString();
  struct Case {
    std::string argument;
    bool driveCopyRefreshed;
  };
  const Case cases[] = {
      {"/NORVEXE", true},
      {"/NORVEX", false},    // seven characters: no drive
      {"/NORVEXb", false},   // not a drive letter copies go to
      {"/SOMETHING", false}, // any other argument runs the program where it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    std::filesystem::path started = PlaceProgram(RootPath() / "media/Kelvara.exe", "1.0.0.0");
    PlaceProgram(InstalledCopy(), "1.9.9.9");
    std::filesystem::path driveCopy = PlaceProgram(root.DriveMountPoint('E') / "Kelvara.exe", "0.1.0.0");
    std::filesystem::path lowerDriveCopy = PlaceProgram(root.DriveMountPoint('B') / "Kelvara.exe", "0.1.0.0");
    ASSERT_EQ(RegistryStore().WriteValue(RegRoot::LocalMachine, kKelvaraKey, setting::kAppPath, REG_SZ,
                                         started.c_str(), static_cast<uint32_t>(started.native().size())),
              0u);
    std::filesystem::path program = PlaceProgram(RootPath() / "run-from" / "Kelvara.exe");

    pid_t running = Start(program, {c.argument});
    ASSERT_EQ(WaitForLog("listening"), running) << testing::ReadTextFile(logPath_);
    EXPECT_EQ(VersionOf(started), newer);
    EXPECT_EQ(testing::ReadTextFile(started), testing::ReadTextFile(program));
    EXPECT_EQ(VersionOf(InstalledCopy()), newer);
    EXPECT_EQ(VersionOf(driveCopy), c.driveCopyRefreshed ? newer : "0.1.0.0");
    EXPECT_EQ(VersionOf(lowerDriveCopy), "0.1.0.0");
    ::kill(running, SIGTERM);
    EXPECT_EQ(WaitExit(running, 5s), 0);
    std::filesystem::remove(logPath_);
  }
}

TEST_F(LauncherTest, NewerCopiesAreNotReplaced) {
  // The started file, the installed copy and the drive copy are all newer than the running one.
  MachineRoot root = Machine();
  ASSERT_EQ(DefineDriveLetter('E', VolumeIdentity::DeviceName("\\Device\\KelvaraTest0")), ERROR_SUCCESS);
  std::filesystem::path started = PlaceProgram(RootPath() / "media/Kelvara.exe", "9.0.0.1");
  PlaceProgram(InstalledCopy(), "9.0.0.2");
  std::filesystem::path driveCopy = PlaceProgram(root.DriveMountPoint('E') / "Kelvara.exe", "9.0.0.3");
  ASSERT_EQ(RegistryStore().WriteValue(RegRoot::LocalMachine, kKelvaraKey, setting::kAppPath, REG_SZ, started.c_str(),
                                       static_cast<uint32_t>(started.native().size())),
            0u);
  pid_t running = Start(PlaceProgram(RootPath() / "run-from/Kelvara.exe", "2.0.0.0"), {"/NORVEXE"});
  ASSERT_EQ(WaitForLog("listening"), running);
  EXPECT_EQ(VersionOf(started), "9.0.0.1");
  EXPECT_EQ(VersionOf(InstalledCopy()), "9.0.0.2");
  EXPECT_EQ(VersionOf(driveCopy), "9.0.0.3");
}

TEST_F(LauncherTest, TheNewerOfStartedFileAndInstalledCopyBecomesTheWorkingCopy) {
  struct Case {
    const char* started;
    const char* installed;  // nullptr: not installed
    const char* working;    // the working copy's version
    const char* installedAfter;
  };
  const Case cases[] = {
      {"1.0.0.0", "3.1.0.0", "3.1.0.0", "3.1.0.0"},  // the installed copy is newer: it runs
      {"3.2.0.0", "3.1.0.0", "3.2.0.0", "3.2.0.0"},  // the started file is newer: installed too
      {"3.2.0.0", nullptr, "3.2.0.0", "unversioned"},  // not installed: nothing is installed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.started) + " / " + (c.installed ? c.installed : "-"));
    std::error_code ec;
    std::filesystem::remove(InstalledCopy(), ec);
    std::filesystem::path started = PlaceProgram(RootPath() / "media/Kelvara.exe", c.started);
    if (c.installed) PlaceProgram(InstalledCopy(), c.installed);
    pid_t running = HandOver(started);
    ASSERT_NE(running, 0);
    EXPECT_EQ(VersionOf(WorkingFolder() / "Kelvara.exe"), c.working);
    EXPECT_EQ(VersionOf(InstalledCopy()), c.installedAfter);
    // The working copy then brings the started file up to its own version.
    EXPECT_EQ(VersionOf(started), c.working);
    ::kill(running, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (CountOf(running, "exiting") == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    std::filesystem::remove(logPath_);
  }
}

TEST_F(LauncherTest, UninstallAsksAndRunsInTheWorkingCopy) {
  struct Case {
    const char* answer;
    std::vector<std::string> workingCopyLog;
  };
  const Case cases[] = {
      {"yes",
       {"start /UNINSTALLTRUE", "ask 201 32 yes", "uninstall", "message 202 64", "outcome uninstall-done "}},
      {"no", {"start /UNINSTALLTRUE", "ask 201 32 no", "outcome uninstall-done "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    setenv("KELVARA_PROBE_ANSWER", c.answer, 1);
    std::filesystem::path started = PlaceProgram(RootPath() / "media/Kelvara.exe");
    pid_t launcher = RunToEnd(started, {"/UNINSTALL"});
    EXPECT_EQ(LogOf(launcher), (std::vector<std::string>{"start /UNINSTALL", "outcome handed-over /UNINSTALLTRUE"}));
    pid_t working = WaitForLog("outcome uninstall-done ");
    ASSERT_NE(working, 0) << testing::ReadTextFile(logPath_);
    EXPECT_EQ(LogOf(working), c.workingCopyLog);
    EXPECT_EQ(AppPath(), started.string());
    std::filesystem::remove(logPath_);
  }
}

TEST_F(LauncherTest, NoWorkingCopyFromAFolderOthersMayWrite) {
  std::filesystem::create_directories(WorkingFolder());
  ::chmod(WorkingFolder().c_str(), 0777);
  pid_t launcher = RunToEnd(PlaceProgram(RootPath() / "media/Kelvara.exe"), {});
  std::vector<std::string> log = LogOf(launcher);
  ASSERT_EQ(log.size(), 3u) << testing::ReadTextFile(logPath_);
  EXPECT_EQ(log[0], "start ");
  // The user is told why, naming the folder and what is wrong with it.
  EXPECT_EQ(log[1].rfind("refusal The working folder " + WorkingFolder().string() + " is not used: ", 0), 0u) << log[1];
  EXPECT_NE(log[1].find("writ"), std::string::npos) << log[1];
  EXPECT_EQ(log[2], "outcome hand-over-failed /NORVEX");
  EXPECT_FALSE(std::filesystem::exists(WorkingFolder() / "Kelvara.exe"));
  EXPECT_EQ(WaitForLog("start /NORVEX", {}, 1s), 0);
  // Nothing holds the mutex afterwards.
  std::unique_ptr<NamedMutex> mutex;
  EXPECT_EQ(NamedMutex::Create(kInstanceMutexName, &mutex), ERROR_SUCCESS);
}

TEST(CommandLineFromArguments, JoinsTheArgumentsAfterTheProgramName) {
  struct Case {
    std::vector<std::string> argv;
    std::string commandLine;
  };
  const Case cases[] = {
      {{"Kelvara.exe"}, ""},
      {{"Kelvara.exe", "/NORVEXE"}, "/NORVEXE"},
      {{"Kelvara.exe", "/UNINSTALL"}, "/UNINSTALL"},
      {{"Kelvara.exe", "a b", "c"}, "\"a b\" c"},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(CommandLineFromArguments(static_cast<int>(c.argv.size()), argv.data()), c.commandLine);
  }
}

}  // namespace
}  // namespace kelvara
