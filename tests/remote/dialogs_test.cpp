// The connect dialog's model: its checks in order, the remembered server, and the connect.
#include <gtest/gtest.h>

#include "platform/registry_store.h"
#include "remote/remote_dialogs.h"
#include "remote_test_support.h"

namespace kelvara {
namespace {

class ConnectDialogTest : public testing::MachineRootTest {};

TEST_F(ConnectDialogTest, ChecksComeInTheDialogsOrder) {
  RemoteNoticeQueue window;
  struct Case {
    const char* address;
    const char* port;
    const char* password;
    uint32_t message, focus;
  };
  const Case cases[] = {
      {"", "", "", 449, kControlServerAddress},
      {"10.0.0.9", "", "pw", 457, kControlPort},
      {"10.0.0.9", "0", "pw", 457, kControlPort},
      {"10.0.0.9", "65536", "pw", 457, kControlPort},
      {"10.0.0.9", "12a", "pw", 457, kControlPort},
      {"10.0.0.9", "20000", "", 338, kControlPassword},
      {"127.0.0.1", "20000", "pw", 461, kControlServerAddress},
  };
  for (const Case& c : cases) {
    RemoteConnectDialogModel m;
    m.address = c.address, m.port = c.port, m.password = c.password;
    std::unique_ptr<RemoteClientConnection> out;
    auto v = m.Connect(&window, &out);
    EXPECT_EQ(v.message, c.message) << c.address << " " << c.port;
    EXPECT_EQ(v.focus, c.focus);
    EXPECT_FALSE(out);
    EXPECT_TRUE(m.password.empty()) << "the password is never kept";
  }
}

TEST_F(ConnectDialogTest, SuccessfulConnectIsRememberedAndShownAgain) {
  RemoteNoticeQueue window;
  RemoteConnectDialogModel m;
  m.Open();
  EXPECT_EQ(m.address, "");
  EXPECT_EQ(m.port, "");
  // Nobody listens: message 448 with the address, and nothing is remembered.
  uint16_t closed;
  {
    testing::RawListener gone("127.0.0.2");
    closed = gone.Port();
  }
  m.address = "127.0.0.2", m.port = std::to_string(closed), m.password = "pw";
  std::unique_ptr<RemoteClientConnection> out;
  auto v = m.Connect(&window, &out);
  EXPECT_EQ(v.message, 448u);
  EXPECT_EQ(v.argument, "127.0.0.2");
  RegistryStore store;
  uint32_t value = 0;
  EXPECT_FALSE(store.ReadDword("ServerIP", &value));

  testing::RawListener listener("127.0.0.2");
  m.address = "127.0.0.2", m.port = std::to_string(listener.Port()), m.password = "pw";
  v = m.Connect(&window, &out);
  EXPECT_EQ(v.message, 0u);
  ASSERT_TRUE(out);
  ASSERT_TRUE(store.ReadDword("ServerIP", &value));
  EXPECT_EQ(value, 0x0200007Fu) << "first field in the lowest byte";
  out->Stop();
  RemoteConnectDialogModel again;
  again.Open();
  EXPECT_EQ(again.address, "127.0.0.2");
  EXPECT_EQ(again.port, std::to_string(listener.Port()));
}

}  // namespace
}  // namespace kelvara
