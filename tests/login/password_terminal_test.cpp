// kelvaractl passwd on a terminal: it asks for the current password, the new one and the new one
// again, each without echo. The test is the terminal: kelvaractl runs on a pseudo-terminal, each
// answer is typed only once the prompt is shown and echo is off, and nothing typed may come back.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "password_volume_fixture.h"
#include "platform/message_catalogue.h"

namespace kelvara::testing {
namespace {

class TerminalSession {
 public:
  explicit TerminalSession(const std::vector<std::string>& args) {
    std::vector<std::string> argv{BuildPath("src/cli/kelvaractl").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execv(raw[0], raw.data());
      _exit(127);
    }
  }
  ~TerminalSession() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool Started() const { return pid_ > 0 && master_ >= 0; }

  // Reads until the output holds text (after what earlier waits consumed); false on timeout/EOF.
  bool WaitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (output_.find(text, consumed_) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    consumed_ = output_.find(text, consumed_) + text.size();
    return true;
  }
  // Types a line once the program has switched echo off.
  bool TypeSecretLine(const std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    termios t{};
    while (tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string text = line + "\n";
    return write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Reads to the end and returns the exit status.
  int Finish() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadSome(deadline)) {
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Output() const { return output_; }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[512];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once the program has closed the terminal
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
  size_t consumed_ = 0;
};

class PasswordTerminalTest : public SecureVolumeDialogTest {};

TEST_F(PasswordTerminalTest, AsksForCurrentNewAndConfirmationWithoutEcho) {
  TestSecureVolume v = MakeVolume();
  VolumeSelection s = Select(v);
  struct Case {
    const char* what;
    std::string confirmation;
    int exitCode;
    std::string says;
  } cases[] = {
      {"confirmation differs", "other#pass9", 1, "비밀번호와 비밀번호 확인이 일치하지 않습니다."},
      {"confirmed", "second#pass2", 0, GetMessageText(440)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TerminalSession t({"passwd", std::to_string(v.disk) + ":" + std::to_string(v.start)});
    ASSERT_TRUE(t.Started());
    ASSERT_TRUE(t.WaitFor("Current password: ")) << t.Output();
    ASSERT_TRUE(t.TypeSecretLine("first#pass1"));
    ASSERT_TRUE(t.WaitFor("New password: ")) << t.Output();
    ASSERT_TRUE(t.TypeSecretLine("second#pass2"));
    ASSERT_TRUE(t.WaitFor("New password again: ")) << t.Output();
    ASSERT_TRUE(t.TypeSecretLine(c.confirmation));
    EXPECT_EQ(t.Finish(), c.exitCode) << t.Output();
    EXPECT_NE(t.Output().find(c.says), std::string::npos) << t.Output();
    for (const char* secret : {"first#pass1", "second#pass2", "other#pass9"})
      EXPECT_EQ(t.Output().find(secret), std::string::npos) << "echoed: " << secret;
    EXPECT_EQ(Opens(s, "second#pass2"), c.exitCode == 0);
    EXPECT_EQ(Opens(s, "first#pass1"), c.exitCode != 0);
  }
}

}  // namespace
}  // namespace kelvara::testing
