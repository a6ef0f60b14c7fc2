// kelvaractl passwd on a terminal: it asks for the current password, the new one and the new one
// again, each without echo. The test is the terminal: kelvaractl runs on a pseudo-terminal, each
// answer is typed only once the prompt is shown and echo is off, and nothing typed may come back.
#include <gtest/gtest.h>

#include <string>

#include "password_volume_fixture.h"
#include "platform/message_catalogue.h"
#include "terminal_session.h"

namespace kelvara::testing {
namespace {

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
