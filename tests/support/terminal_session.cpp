/*
 * Runs kelvaractl as a child on a pseudo-terminal and plays the user through the master side. The
 * waits and the final read all go through ReadSome, which appends what arrives to output_;
 * consumed_ marks how far earlier waits have matched. Reaping the child once, either in
 * FinishWithStatus or in the destructor, is tracked by reaped_.
 */
#include "terminal_session.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "machine_root_fixture.h"

namespace kelvara::testing {

using Clock = std::chrono::steady_clock;

TerminalSession::TerminalSession(const std::vector<std::string>& args) {
  std::vector<std::string> argv{BuildPath("src/cli/kelvaractl").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // These pointers lead into the strings of argv, so argv must not change from here until execv;
  // the null pointer ends the list.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ == 0) {
    execv(raw[0], raw.data());
    // Reached only when execv fails. _exit ends the forked copy without running the test process's
    // exit handlers or flushing its buffers twice.
    _exit(127);
  }
}

TerminalSession::~TerminalSession() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool TerminalSession::WaitFor(const std::string& text) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (output_.find(text, consumed_) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !ReadSome(static_cast<int>(left))) return false;
  }
  // The mark moves just past the match, so waiting twice for the same prompt needs it to be
  // printed twice.
  consumed_ = output_.find(text, consumed_) + text.size();
  return true;
}

bool TerminalSession::WaitForEchoOff() {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  termios t{};
  while (tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool TerminalSession::TypeSecretLine(const std::string& line) { return WaitForEchoOff() && Type(line + "\n"); }

bool TerminalSession::Type(const std::string& bytes) {
  return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

TerminalExit TerminalSession::FinishWithStatus() {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !ReadSome(static_cast<int>(left))) break;
  }
  TerminalExit exit;
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return exit;
  // Once reaped, the pid may be given to another process, so the destructor must not kill it.
  reaped_ = true;
  if (WIFEXITED(status)) exit.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

termios TerminalSession::Settings() const {
  termios t{};
  tcgetattr(master_, &t);
  return t;
}

bool TerminalSession::ReadSome(int timeoutMs) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char buffer[512];
  ssize_t n = read(master_, buffer, sizeof buffer);
  if (n <= 0) return false;  // EIO once the program has closed the terminal
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace kelvara::testing
