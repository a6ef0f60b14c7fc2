// The login of a volume whose primary key block is damaged while its mirror copy is sound: the
// user is told the volume can be repaired and with which command, instead of "wrong password";
// a wrong password on the same volume still gets the wrong-password message.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "login/login_dialog.h"
#include "login_test_support.h"
#include "password_volume_fixture.h"
#include "platform/message_catalogue.h"
#include "platform/registry_store.h"
#include "platform/virtual_disk.h"

namespace kelvara::testing {
namespace {

class LoginRepairHintTest : public SecureVolumeDialogTest {};

TEST_F(LoginRepairHintTest, DamagedKeyBlockWithASoundMirrorNamesTheRepair) {
  TestSecureVolume volume = MakeVolume();
  VolumeSelection selection = Select(volume);
  {
    std::fstream image(VirtualDisks(Machine()).ImagePath(volume.disk), std::ios::binary | std::ios::in | std::ios::out);
    image.seekp(static_cast<std::streamoff>(volume.start + 3 * volume.sectorSize));
    const std::string zeros(volume.sectorSize, '\0');
    image.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  struct Case {
    const char* password;
    bool hint;
  };
  for (const Case c : {Case{"first#pass1", true}, Case{"not-the-pass", false}}) {
    SCOPED_TRACE(c.password);
    RecordingLoginHost host;
    RegistryStore store;
    LoginDialogModel model(selection, host, store, [] { return 1u << 2; });
    model.SetPassword(c.password);
    LoginRequest request;
    LoginDialogVerdict verdict = model.OnOk(&request);
    ASSERT_EQ(host.shown.size(), 1u);
    const std::string command = "kelvaractl volume repair " + std::to_string(volume.disk) + ":" + std::to_string(volume.start);
    if (c.hint) {
      EXPECT_EQ(verdict.action, LoginDialogAction::kCloseCancelled);
      EXPECT_NE(host.shown[0].text.find(command), std::string::npos) << host.shown[0].text;
    } else {
      EXPECT_EQ(verdict.action, LoginDialogAction::kStayOpen);
      EXPECT_EQ(host.shown[0].text, GetMessageText(kMsgWrongPassword));
    }
  }
}

}  // namespace
}  // namespace kelvara::testing
