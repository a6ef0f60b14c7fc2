// Starting processes the way the program's Windows command lines expect, without a shell: a
// command line is split into an argument vector by the Windows rules and started with
// posix_spawn. A bare program name is looked up in the emulated system folder first (where the
// FORMAT.COM and netsh stand-ins live), then on PATH.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_error.h"

namespace kelvara {

// The arguments of a command line without its program name, by the Windows C runtime's rules:
// white space separates; "…" groups (and may sit inside an argument); 2n backslashes before a
// quote give n backslashes and the quote groups, 2n+1 give n and a literal quote; "" inside a
// group is a literal quote; other backslashes are literal.
std::vector<std::string> SplitArguments(std::string_view arguments);
// A whole command line: the program name (quotes group, no escapes) and then its arguments.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);
// One argument quoted so that SplitArguments gives it back unchanged.
std::string QuoteArgument(std::string_view argument);
// Arguments joined into a command line with QuoteArgument.
std::string JoinArguments(const std::vector<std::string>& arguments);

struct ProcessStart {
  std::filesystem::path program;        // a path, or a bare name looked up as above
  std::vector<std::string> arguments;   // without the program name
  std::filesystem::path currentFolder;  // empty: the caller's
  bool hidden = false;                  // standard input and output to /dev/null
  bool detached = false;                // a session of its own: it outlives the caller's terminal
  std::filesystem::path outputFile;     // not empty: standard output and error go to this file
                                        // (created or truncated, mode 0600), input from /dev/null
};

// Where a bare program name is found; empty when it is not.
std::filesystem::path ResolveProgram(const std::filesystem::path& program);
// A tool of the system (mkfs, ntfsresize, …): found as above, or in the sbin folders that a
// non-login PATH may lack. Empty when it is not installed.
std::filesystem::path FindSystemProgram(const std::string& name);
// Starts the process; ERROR_FILE_NOT_FOUND when the program is missing, ERROR_ACCESS_DENIED when
// it cannot be executed, ERROR_PATH_NOT_FOUND for a missing current folder.
WinError StartProcess(const ProcessStart& start, pid_t* pid);
// Starts a command line (program name first); ERROR_INVALID_PARAMETER when it is empty.
WinError StartCommandLine(std::string_view commandLine, const std::filesystem::path& currentFolder, bool hidden,
                          pid_t* pid);

inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFF;
// Waits for a started process; ERROR_WAIT_TIMEOUT when it still runs after timeoutMs. The exit
// code of a process ended by a signal is 128 + the signal number.
WinError WaitForProcess(pid_t pid, uint32_t timeoutMs, uint32_t* exitCode);
// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat). With its
// pid it names one process: the system hands the pid of an ended process to a later one. 0 when
// there is no such process or it is a zombie.
uint64_t ProcessStartTime(pid_t pid);
// Sends sig to pid only while that pid is still the process that started at startTime (pinned
// by a pidfd while it is checked); false when it is not, or startTime is 0 (not known).
bool SignalProcess(pid_t pid, uint64_t startTime, int sig);
// Starts a command line hidden and waits for its exit code; a process still running after
// timeoutMs is killed (and reaped) and ERROR_WAIT_TIMEOUT returned.
WinError RunAndWait(std::string_view commandLine, const std::filesystem::path& currentFolder, uint32_t timeoutMs,
                    uint32_t* exitCode);

// Holds SIGTERM, SIGINT and SIGHUP back from its making until Release (or its end): for a serving
// helper whose mount is visible, and may be stopped, before it has set its handlers for them. A
// signal that came meanwhile is delivered at the release.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld();
  ~TerminationSignalsHeld() { Release(); }
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;
  void Release();

 private:
  sigset_t previous_;
  bool held_ = false;
};

}  // namespace kelvara
