// A password prompt on a real terminal: whatever ends it — Enter, Ctrl-D, Ctrl-C, a signal from
// elsewhere — the terminal is left with echo on, as the shell had it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "machine_root_fixture.h"
#include "terminal_session.h"

namespace kelvara::testing {
namespace {

class TerminalTest : public MachineRootTest {};

TEST_F(TerminalTest, EchoComesBackOnEveryWayOutOfAPrompt) {
  struct Case {
    const char* what;
    const char* keys;  // typed at the prompt; empty: the signal below is sent instead
    int signalSent;
    int exitCode;      // -1: ended by endedBy
    int endedBy;
    const char* says;
  } cases[] = {
      {"Ctrl-C", "\x03", 0, -1, SIGINT, ""},
      {"Ctrl-\\", "\x1c", 0, -1, SIGQUIT, ""},
      {"SIGTERM", "", SIGTERM, -1, SIGTERM, ""},
      {"SIGHUP", "", SIGHUP, -1, SIGHUP, ""},
      {"Ctrl-D", "\x04", 0, 1, 0, "no password given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TerminalSession t({"serve", "--set-password"});
    ASSERT_TRUE(t.Started());
    ASSERT_TRUE(t.WaitFor("Read-write password: ")) << t.Output();
    ASSERT_TRUE(t.WaitForEchoOff());
    if (c.signalSent) kill(t.Pid(), c.signalSent);
    else ASSERT_TRUE(t.Type(c.keys));
    TerminalExit ended = t.FinishWithStatus();
    EXPECT_EQ(ended.exitCode, c.exitCode) << t.Output();
    EXPECT_EQ(ended.signal, c.endedBy) << strsignal(ended.signal);
    EXPECT_TRUE(t.Settings().c_lflag & ECHO) << "the terminal was left without echo";
    EXPECT_NE(t.Output().find(c.says), std::string::npos) << t.Output();
  }
}

}  // namespace
}  // namespace kelvara::testing
