// A program on a pseudo-terminal of the test's own: the test types as a user would (only once the
// prompt is shown and echo is off), sends keys and signals, and reads what the terminal is left
// with after the program has ended.
#pragma once
#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

namespace kelvara::testing {

struct TerminalExit {
  int exitCode = -1;  // when the program exited
  int signal = 0;     // when a signal ended it
};

class TerminalSession {
 public:
  // Starts kelvaractl with args on a new terminal.
  explicit TerminalSession(const std::vector<std::string>& args);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  bool Started() const { return pid_ > 0 && master_ >= 0; }
  pid_t Pid() const { return pid_; }
  // Reads until the output holds text (after what earlier waits consumed); false on timeout/EOF.
  bool WaitFor(const std::string& text);
  // True once the program has switched echo off (within 10 s).
  bool WaitForEchoOff();
  // Types a line once the program has switched echo off.
  bool TypeSecretLine(const std::string& line);
  // Sends bytes as typed (e.g. "\x03" for Ctrl-C, "\x04" for Ctrl-D).
  bool Type(const std::string& bytes);
  // Reads to the end and returns how the program ended.
  TerminalExit FinishWithStatus();
  // Reads to the end and returns the exit status (-1 when a signal ended it).
  int Finish() { return FinishWithStatus().exitCode; }
  // The terminal's settings now (after Finish: as the program left them).
  termios Settings() const;
  const std::string& Output() const { return output_; }

 private:
  bool ReadSome(int timeoutMs);

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
  size_t consumed_ = 0;
};

}  // namespace kelvara::testing
