/*
 * Starts, signals and awaits child processes, and converts between argument lists and command
 * lines with Windows quoting. A command line is split into program and arguments, the program is
 * resolved to an executable path, and posix_spawn runs it. The caller gets a pid that it must pass
 * to WaitForProcess, which also reaps the child; RunAndWait does the whole sequence. For processes
 * that may not be children, a pid is paired with its start time, so that a reused pid is not
 * mistaken for the process meant.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/machine_root.h"
#include "platform/small_file.h"

extern char** environ;

namespace kelvara {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// stat follows symbolic links, so a link to an executable counts; the regular-file test keeps out
// folders, which also pass X_OK when they can be searched.
bool IsExecutableFile(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

// Backslashes are special only in front of a quote, so each run is counted before it is written.
// Quotes may open and close inside a word, and an empty pair still yields an empty argument.
std::vector<std::string> SplitArguments(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = s.size();
  while (true) {
    while (i < n && IsBlank(s[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      size_t slashes = 0;
      while (i < n && s[i] == '\\') ++slashes, ++i;
      if (i < n && s[i] == '"') {
        // Each pair before a quote gives one backslash, and an odd one left over makes the quote
        // literal: three backslashes and a quote give one backslash and a quote character.
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
          // A doubled quote inside a quoted part stands for one quote character, and the part
          // stays open.
          ++i;
        } else if (quoted && i + 1 < n && s[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.append(slashes, '\\');
      if (i >= n || (!quoted && IsBlank(s[i]))) break;
      arg += s[i++];
    }
    out.push_back(std::move(arg));
  }
  return out;
}

// The program name follows simpler rules than the arguments: quotes only toggle and are removed,
// and backslashes are plain characters. "/opt/a b/run" -x, quoted like this, gives /opt/a b/run
// and -x.
std::vector<std::string> SplitCommandLine(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  if (i >= s.size()) return {};
  std::string program;
  bool quoted = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && IsBlank(s[i])) break;
    program += s[i];
  }
  std::vector<std::string> out{std::move(program)};
  for (auto& arg : SplitArguments(s.substr(i))) out.push_back(std::move(arg));
  return out;
}

// The inverse of SplitArguments for one argument. An empty argument must be quoted or it would
// vanish when split again.
std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote itself: a\"b is
    // written with three backslashes before the inner quote. Elsewhere they stay as they are.
    if (c == '"') out.append(slashes * 2 + 1, '\\');
    else out.append(slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');  // they stand before the closing quote
  out += '"';
  return out;
}

std::string JoinArguments(const std::vector<std::string>& arguments) {
  std::string out;
  for (const auto& a : arguments) {
    if (!out.empty()) out += ' ';
    out += QuoteArgument(a);
  }
  return out;
}

// A name with a slash is checked as given and not searched for. A bare name is looked up in the
// system folder first, so a program there wins over one of the same name on PATH.
std::filesystem::path ResolveProgram(const std::filesystem::path& program) {
  if (program.empty()) return {};
  if (program.native().find('/') != std::string::npos) return IsExecutableFile(program) ? program : std::filesystem::path();
  std::filesystem::path inSystem = MachineRoot::Current().SystemDir() / program;
  if (IsExecutableFile(inSystem)) return inSystem;
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv && *pathEnv ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // POSIX reads an empty PATH entry as the current folder; here it is skipped.
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

std::filesystem::path FindSystemProgram(const std::string& name) {
  std::filesystem::path p = ResolveProgram(name);
  if (!p.empty()) return p;
  // The sbin folders are often missing from an ordinary user's PATH.
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

WinError StartProcess(const ProcessStart& start, pid_t* pid) {
  std::filesystem::path resolved = ResolveProgram(start.program);
  if (resolved.empty()) {
    // Tells a file that is present but cannot be run from one that is absent.
    struct stat st;
    bool exists = ::stat(start.program.c_str(), &st) == 0 ||
                  (start.program.native().find('/') == std::string::npos &&
                   ::stat((MachineRoot::Current().SystemDir() / start.program).c_str(), &st) == 0);
    return exists ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  }
  if (!start.currentFolder.empty() && !std::filesystem::is_directory(start.currentFolder)) return ERROR_PATH_NOT_FOUND;

  std::vector<std::string> argvText{start.program.string()};
  argvText.insert(argvText.end(), start.arguments.begin(), start.arguments.end());
  // These pointers refer into argvText, which must not change or go away before the spawn.
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (!start.currentFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, start.currentFolder.c_str());
  if (!start.outputFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, start.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1, so that errors go to the same file and share its
    // offset.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else if (start.hidden) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The child starts with no signal blocked and default handling. Without this it would inherit
  // the caller's mask, including signals blocked by TerminationSignalsHeld.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (start.detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t child = -1;
  int rc = posix_spawn(&child, resolved.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return WinErrorFromErrno(rc);
  *pid = child;
  return ERROR_SUCCESS;
}

WinError StartCommandLine(std::string_view commandLine, const std::filesystem::path& currentFolder, bool hidden,
                          pid_t* pid) {
  std::vector<std::string> argv = SplitCommandLine(commandLine);
  if (argv.empty() || argv[0].empty()) return ERROR_INVALID_PARAMETER;
  ProcessStart start;
  start.program = argv[0];
  start.arguments.assign(argv.begin() + 1, argv.end());
  start.currentFolder = currentFolder;
  start.hidden = hidden;
  return StartProcess(start, pid);
}

// Returns 0 when the process is gone, is a zombie or cannot be read, so 0 can never identify a
// running process to SignalProcess.
uint64_t ProcessStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  std::string text;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", &text)) return 0;
  // The command name in parentheses may itself contain blanks and parentheses, so fields are
  // counted from the last one.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return 0;
  std::string skip;
  for (int i = 0; i < 18; ++i) fields >> skip;  // fields 4 to 21
  uint64_t start = 0;
  fields >> start;
  return start;
}

bool SignalProcess(pid_t pid, uint64_t startTime, int sig) {
  if (pid <= 0 || startTime == 0) return false;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  // Once the pidfd is open it refers to this one process whatever happens to the pid: checked
  // now, the start time says whether it is the one meant.
  bool same = ProcessStartTime(pid) == startTime;
  bool sent = same && ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

// With a timeout the child is polled every 5 ms, and waitpid comes before the deadline check, so
// even a timeout of 0 collects a child that has already ended. Without one, waitpid blocks.
WinError WaitForProcess(pid_t pid, uint32_t timeoutMs, uint32_t* exitCode) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, timeoutMs == kWaitInfinite ? 0 : WNOHANG);
    if (r == pid) {
      // Death by a signal is reported as the shell does: SIGKILL, number 9, gives 137.
      if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128u + static_cast<uint32_t>(WTERMSIG(status));
      return ERROR_SUCCESS;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      // ECHILD means that the pid is not a child of this process or was already reaped.
      return errno == ECHILD ? ERROR_INVALID_HANDLE : LastWinError();
    }
    if (std::chrono::steady_clock::now() >= deadline) return ERROR_WAIT_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

WinError RunAndWait(std::string_view commandLine, const std::filesystem::path& currentFolder, uint32_t timeoutMs,
                    uint32_t* exitCode) {
  pid_t pid = -1;
  if (WinError err = StartCommandLine(commandLine, currentFolder, true, &pid)) return err;
  WinError err = WaitForProcess(pid, timeoutMs, exitCode);
  if (err == ERROR_WAIT_TIMEOUT) {
    ::kill(pid, SIGKILL);
    // Reaps the killed child so that no zombie stays. The caller still gets ERROR_WAIT_TIMEOUT,
    // and exitCode is left unwritten.
    WaitForProcess(pid, kWaitInfinite, nullptr);
  }
  return err;
}

// Blocks the signals for the calling thread only; one that arrives meanwhile stays pending until
// the mask is restored.
TerminationSignalsHeld::TerminationSignalsHeld() {
  sigset_t terminating;
  sigemptyset(&terminating);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&terminating, sig);
  held_ = pthread_sigmask(SIG_BLOCK, &terminating, &previous_) == 0;
}

// Must run on the thread that constructed the object, as the mask is per thread. A second call
// does nothing.
void TerminationSignalsHeld::Release() {
  if (held_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  held_ = false;
}

}  // namespace kelvara
