// Our server against a peer written here in raw frames: the kind decision, ServerBusy, the
// address check, the authentication with both passwords, timers, bounds and the port in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/net_interfaces.h"
#include "platform/protected_data.h"
#include "platform/registry_hive.h"
#include "platform/registry_store.h"
#include "remote/remote_auth.h"
#include "remote/remote_server.h"
#include "remote_test_support.h"
#include "securevol/random_source.h"

namespace kelvara {
namespace {

using testing::RawFrame;
using testing::RawSocket;

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network order

std::vector<uint8_t> HelloPayload(uint32_t version, int32_t disk = 0, int32_t bps = 0, uint64_t start = 0,
                                  uint64_t length = 0, uint8_t readOnly = 0) {
  HelloWire h{};
  h.protocolVersion = version;
  h.diskNumber = disk;
  h.bytesPerSector = bps;
  h.regionStart = start;
  h.regionLength = length;
  h.readOnly = readOnly;
  return testing::Bytes(h);
}

std::vector<uint8_t> AddressCheckPayload(uint32_t target, std::vector<uint32_t> own) {
  AddressCheckWire a{};
  a.targetAddress = target;
  for (size_t i = 0; i < own.size() && i < 12; ++i) a.interfaces[i] = own[i];
  return testing::Bytes(a);
}

class ServerHandshakeTest : public testing::MachineRootTest {
 protected:
  void Start(const std::string& readWrite, const std::string& readOnly = "", RemoteServerOptions options = {}) {
    options.firewallRule = false;
    if (!options.interfaces) options.interfaces = [] { return std::vector<uint32_t>{0x0A0B0C0D}; };
    machine_ = std::make_unique<LocalRemoteMachine>();
    manager_ = std::make_unique<RemoteManager>(&window_, machine_.get(), options);
    manager_->SetPort(0);
    manager_->SetPasswords(readWrite.data(), readWrite.size(), readOnly.data(), readOnly.size());
    ASSERT_EQ(manager_->Start(), ERROR_SUCCESS);
    port_ = manager_->BoundPort();
  }
  void TearDown() override {
    manager_.reset();
    MachineRootTest::TearDown();
  }

  // Hello and address check of a control connection; returns the address-check answer type.
  uint8_t Greet(RawSocket& s, uint32_t target = kLoopback, std::vector<uint32_t> own = {}) {
    EXPECT_TRUE(s.Connect(port_));
    EXPECT_TRUE(s.SendFrame(1, HelloPayload(kControlProtocolVersion)));
    auto hello = s.ReceiveFrame();
    if (!hello) return 0;
    EXPECT_EQ(hello->type, 1);
    EXPECT_EQ(hello->payload, HelloPayload(kControlProtocolVersion));
    EXPECT_TRUE(s.SendFrame(28, AddressCheckPayload(target, own)));
    auto answer = s.ReceiveFrame();
    if (!answer) return 0;
    EXPECT_TRUE(answer->payload.empty());
    return answer->type;
  }
  // The key exchange with a password field made from text; returns the grant type.
  uint8_t Prove(RawSocket& s, const std::string& password) {
    auto offer = s.ReceiveFrame();
    if (!offer || offer->type != 24 || offer->payload.size() != 64) return 0;
    uint8_t key[32], c[32];
    GatherRandomBytes(c, 32, false);
    std::memcpy(key, offer->payload.data(), 16);
    std::memcpy(key + 16, c, 16);
    uint8_t salt[32];
    SessionSalt(key, salt);
    std::vector<uint8_t> answer(c, c + 32);
    auto proof = testing::OpenSslProof(key, salt, password);
    answer.insert(answer.end(), proof.begin(), proof.end());
    EXPECT_TRUE(s.SendFrame(24, answer));
    auto grant = s.ReceiveFrame();
    return grant ? grant->type : 0;
  }
  // A control client that just left is busy until the server has seen it go.
  void WaitUntilIdle() {
    for (int i = 0; i < 250 && manager_->AcceptedCount() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(manager_->AcceptedCount(), 0u);
  }
  uint8_t Login(RawSocket& s, const std::string& password) {
    if (Greet(s) != 2) return 0;
    return Prove(s, password);
  }

  RemoteNoticeQueue window_;
  std::unique_ptr<LocalRemoteMachine> machine_;
  std::unique_ptr<RemoteManager> manager_;
  uint16_t port_ = 0;
};

TEST_F(ServerHandshakeTest, PasswordsGrantReadWriteOrReadOnlyAndOthersAreDenied) {
  Start("rw-password", "ro-password");
  struct Case {
    std::string password;
    uint8_t grant;
  };
  for (const Case& c : {Case{"rw-password", 25}, Case{"ro-password", 26}, Case{"wrong", 27}, Case{"", 27},
                        Case{"rw-passwor", 27}}) {
    WaitUntilIdle();
    RawSocket s;
    EXPECT_EQ(Login(s, c.password), c.grant) << c.password;
    if (c.grant == 27) {
      EXPECT_TRUE(s.ClosedByPeer()) << "AccessDenied ends the connection";
    }
  }
}

TEST_F(ServerHandshakeTest, AllZeroPasswordFieldIsRefusedWithoutReadOnlyPassword) {
  Start("only-rw");
  RawSocket s;
  EXPECT_EQ(Login(s, std::string()), 27);
}

TEST_F(ServerHandshakeTest, ServerWithoutReadWritePasswordNeverListens) {
  machine_ = std::make_unique<LocalRemoteMachine>();
  RemoteServerOptions options;
  options.firewallRule = false;
  manager_ = std::make_unique<RemoteManager>(&window_, machine_.get(), options);
  manager_->SetPort(0);
  manager_->SetPasswords("", 0, "ro", 2);
  EXPECT_EQ(manager_->Start(), kErrorNoServerPassword);
  EXPECT_FALSE(manager_->Listening());
}

TEST_F(ServerHandshakeTest, UnknownVersionsAndMixedKindsGetOurHelloAndNothingElse) {
  Start("pw");
  for (auto hello : {HelloPayload(kDataProtocolVersion, 0, 0), HelloPayload(12345), HelloPayload(kControlProtocolVersion, 0, 512)}) {
    RawSocket s;
    ASSERT_TRUE(s.Connect(port_));
    ASSERT_TRUE(s.SendFrame(1, hello));
    auto reply = s.ReceiveFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 1);
    ASSERT_EQ(reply->payload.size(), 123u);
    EXPECT_EQ(testing::Le32(reply->payload.data()), kControlProtocolVersion);
    EXPECT_EQ(std::vector<uint8_t>(reply->payload.begin() + 4, reply->payload.end()),
              std::vector<uint8_t>(hello.begin() + 4, hello.end()));
    // KeepAlive is tolerated; the next other message ends the connection.
    ASSERT_TRUE(s.SendFrame(3));
    EXPECT_FALSE(s.ClosedByPeer(300));
    ASSERT_TRUE(s.SendFrame(10));
    EXPECT_TRUE(s.ClosedByPeer());
  }
}

TEST_F(ServerHandshakeTest, BadSectorSizeOrDiskNumberIsDroppedWithoutReply) {
  Start("pw");
  for (auto hello : {HelloPayload(kDataProtocolVersion, 0, 100), HelloPayload(kDataProtocolVersion, 128, 512),
                     HelloPayload(kDataProtocolVersion, -1, 512), HelloPayload(kControlProtocolVersion, 0, 100)}) {
    RawSocket s;
    ASSERT_TRUE(s.Connect(port_));
    ASSERT_TRUE(s.SendFrame(1, hello));
    EXPECT_TRUE(s.ClosedByPeer()) << "no reply, connection closed";
  }
  // A first frame that is not a Hello, or a Hello of the wrong length, fails as well.
  RawSocket s;
  ASSERT_TRUE(s.Connect(port_));
  ASSERT_TRUE(s.SendFrame(1, std::vector<uint8_t>(122)));
  EXPECT_TRUE(s.ClosedByPeer());
}

TEST_F(ServerHandshakeTest, SecondControlClientGetsTheFiveByteServerBusy) {
  Start("pw");
  RawSocket first;
  ASSERT_EQ(Login(first, "pw"), 25);
  RawSocket second;
  ASSERT_TRUE(second.Connect(port_));
  ASSERT_TRUE(second.SendFrame(1, HelloPayload(kControlProtocolVersion)));
  auto busy = second.ReceiveBytes(5);
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, (std::vector<uint8_t>{23, 0, 0, 0, 0}));
  EXPECT_TRUE(second.ClosedByPeer());
  // Once the first one has gone, a new client is served again.
  first.Close();
  second.Close();
  WaitUntilIdle();
  RawSocket third;
  EXPECT_EQ(Login(third, "pw"), 25);
}

TEST_F(ServerHandshakeTest, AddressCheckFindsTheSamePc) {
  RemoteServerOptions options;
  options.interfaces = [] { return std::vector<uint32_t>{0x0A0B0C0D, 0x0F0E0D0C}; };
  Start("pw", "", options);
  struct Case {
    uint32_t target;
    std::vector<uint32_t> own;
    uint8_t answer;
  };
  const Case cases[] = {
      {kLoopback, {0x01010101, 0x0F0E0D0C}, 29},  // connected to the address it came from, shares one
      {kLoopback, {0x01010101}, 2},               // no address in common
      {0x05050505, {0x0F0E0D0C}, 2},              // told another address than the one it came from
      {kLoopback, {0, 0}, 2},                     // zero slots never match
  };
  for (const Case& c : cases) {
    WaitUntilIdle();
    RawSocket s;
    EXPECT_EQ(Greet(s, c.target, c.own), c.answer);
    // The handshake goes on in both cases.
    auto offer = s.ReceiveFrame();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->type, 24);
  }
  // A wrong address check frame fails the handshake.
  WaitUntilIdle();
  RawSocket s;
  ASSERT_TRUE(s.Connect(port_));
  ASSERT_TRUE(s.SendFrame(1, HelloPayload(kControlProtocolVersion)));
  ASSERT_TRUE(s.ReceiveFrame());
  ASSERT_TRUE(s.SendFrame(28, std::vector<uint8_t>(48)));
  EXPECT_TRUE(s.ClosedByPeer());
}

TEST_F(ServerHandshakeTest, RealSamePcThroughTheSystemInterfaceList) {
  if (ListInterfaceAddresses().empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  RemoteServerOptions options;
  options.interfaces = ListInterfaceAddresses;
  Start("pw", "", options);
  const uint32_t own = ListInterfaceAddresses()[0];
  RawSocket s;
  ASSERT_TRUE(s.Connect(port_, DottedAddress(own).c_str()));
  ASSERT_TRUE(s.SendFrame(1, HelloPayload(kControlProtocolVersion)));
  ASSERT_TRUE(s.ReceiveFrame());
  ASSERT_TRUE(s.SendFrame(28, AddressCheckPayload(own, ListInterfaceAddresses())));
  auto answer = s.ReceiveFrame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, 29);
}

TEST_F(ServerHandshakeTest, IdlePeerIsDisconnectedAndQuietControlConnectionGetsKeepAlives) {
  RemoteServerOptions options;
  options.timers.waitSliceMs = 50;
  options.timers.keepAliveMs = 150;
  options.timers.idleLimitMs = 1000;
  Start("pw", "", options);
  RawSocket s;
  ASSERT_EQ(Login(s, "pw"), 25);
  const auto started = std::chrono::steady_clock::now();
  int keepAlives = 0;
  for (;;) {
    auto frame = s.ReceiveFrame(3000);
    if (!frame) break;
    EXPECT_EQ(frame->type, 3);
    ++keepAlives;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(keepAlives, 3) << "a keep-alive every 150 ms";
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500)) << "ended after the 1 s idle limit";
}

TEST_F(ServerHandshakeTest, PeerKeepAlivesKeepTheConnection) {
  RemoteServerOptions options;
  options.timers.waitSliceMs = 50;
  options.timers.idleLimitMs = 400;
  Start("pw", "", options);
  RawSocket s;
  ASSERT_EQ(Login(s, "pw"), 25);
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(s.SendFrame(3));
  }
  ASSERT_TRUE(s.SendFrame(10));  // still served after 1.2 s
  auto end = s.ReceiveFrameSkippingKeepAlive();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type, 12) << "an empty machine lists nothing and ends the list";
}

TEST_F(ServerHandshakeTest, SilentOrSlowHandshakeIsBounded) {
  RemoteServerOptions options;
  options.timers.receiveLimitMs = 300;
  options.timers.handshakeLimitMs = 600;
  Start("pw", "", options);
  RawSocket silent;
  ASSERT_TRUE(silent.Connect(port_));
  EXPECT_TRUE(silent.ClosedByPeer(2000));
  // Sending one byte at a time, each within the receive limit, still hits the handshake limit.
  RawSocket slow;
  ASSERT_TRUE(slow.Connect(port_));
  auto hello = MakeRemoteFrame(RemoteMessage::Hello, HelloPayload(kControlProtocolVersion).data(), 123);
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (uint8_t b : hello) {
    if (!slow.SendRaw({b}) || slow.ClosedByPeer(200)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed || slow.ClosedByPeer(1000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
}

TEST_F(ServerHandshakeTest, MalformedRequestsEndTheConnection) {
  Start("pw");
  struct Case {
    const char* what;
    uint8_t type;
    std::vector<uint8_t> payload;
  };
  const Case cases[] = {
      {"ReadHeader of 11 bytes", 13, std::vector<uint8_t>(11)},
      {"ListVolumes with a payload", 10, std::vector<uint8_t>(4)},
      {"ReadBlocks on a control connection", 16, std::vector<uint8_t>(18)},
      {"unused type 5", 5, {}},
      {"a reply type", 12, {}},
  };
  for (const Case& c : cases) {
    WaitUntilIdle();
    RawSocket s;
    ASSERT_EQ(Login(s, "pw"), 25);
    ASSERT_TRUE(s.SendFrame(c.type, c.payload));
    EXPECT_TRUE(s.ClosedByPeer()) << c.what;
  }
  // A frame that announces 4 GiB is refused from its header alone.
  WaitUntilIdle();
  RawSocket s;
  ASSERT_EQ(Login(s, "pw"), 25);
  ASSERT_TRUE(s.SendRaw({19, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(s.ClosedByPeer());
}

TEST_F(ServerHandshakeTest, DataConnectionWithoutAuthenticatedControlConnectionIsClosed) {
  Start("pw");
  RawSocket data;
  ASSERT_TRUE(data.Connect(port_));
  ASSERT_TRUE(data.SendFrame(1, HelloPayload(kDataProtocolVersion, 0, 512, 0x100000 - 512, 0x100000)));
  EXPECT_TRUE(data.ClosedByPeer());
  // A control connection that failed its authentication does not count either.
  RawSocket control;
  ASSERT_EQ(Greet(control), 2);
  ASSERT_TRUE(control.ReceiveFrame());  // the key exchange offer, left unanswered
  RawSocket second;
  ASSERT_TRUE(second.Connect(port_));
  ASSERT_TRUE(second.SendFrame(1, HelloPayload(kDataProtocolVersion, 0, 512, 0x100000 - 512, 0x100000)));
  EXPECT_TRUE(second.ClosedByPeer());
}

// Who still gets in when the server is full or an address holds its share of connections that
// have not authenticated yet (other loopback addresses stand for other PCs).
TEST_F(ServerHandshakeTest, FullServerDropsItsOldestUnauthenticatedConnection) {
  struct Case {
    const char* what;
    std::vector<const char*> earlier;  // silent peers, oldest first
    const char* newcomer;
    int dropped;  // the earlier peer the server lets go; -1: the newcomer is refused
    int midHandshake = -1;  // an earlier peer that has sent its Hello and owes its password proof
  };
  const Case cases[] = {
      {"a third silent peer from one address is refused", {"127.0.0.2", "127.0.0.2"}, "127.0.0.2", -1},
      {"a newcomer to a full server drops the oldest silent peer", {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
       "127.0.0.5", 0},
      {"a client whose handshake is under way keeps its place before silent peers",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, "127.0.0.5", 1, 0},
  };
  for (const Case& c : cases) {
    RemoteServerOptions options;
    options.maxConnections = 3;
    Start("pw", "", options);
    std::vector<RawSocket> earlier(c.earlier.size());
    for (size_t i = 0; i < earlier.size(); ++i) {
      ASSERT_TRUE(earlier[i].Connect(port_, "127.0.0.1", c.earlier[i])) << c.what;
      // Accepted one after the other, so that "oldest" is well defined.
      for (int t = 0; t < 100 && manager_->AcceptedCount() < i + 1; ++t)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (c.midHandshake >= 0) {
      RawSocket& client = earlier[static_cast<size_t>(c.midHandshake)];
      ASSERT_TRUE(client.SendFrame(1, HelloPayload(kControlProtocolVersion))) << c.what;
      auto hello = client.ReceiveFrame(2000);
      ASSERT_TRUE(hello && hello->type == 1) << c.what << ": the server answers the Hello";
    }
    RawSocket newcomer;
    ASSERT_TRUE(newcomer.Connect(port_, "127.0.0.1", c.newcomer)) << c.what;
    if (c.dropped < 0) {
      EXPECT_TRUE(newcomer.ClosedByPeer(2000)) << c.what;
    } else {
      EXPECT_TRUE(earlier[static_cast<size_t>(c.dropped)].ClosedByPeer(2000)) << c.what;
      ASSERT_TRUE(newcomer.SendFrame(1, HelloPayload(kControlProtocolVersion))) << c.what;
      auto hello = newcomer.ReceiveFrame(2000);
      ASSERT_TRUE(hello) << c.what << ": the newcomer is served";
      // Beside a control client under way a second one is told the server is busy.
      EXPECT_EQ(hello->type, c.midHandshake >= 0 ? 23 : 1) << c.what;
    }
    for (size_t i = 0; i < earlier.size(); ++i) {
      if (static_cast<int>(i) != c.dropped) { EXPECT_FALSE(earlier[i].ClosedByPeer(100)) << c.what << ": peer " << i; }
    }
  }
  // A server full of authenticated clients drops none of them: a newcomer is closed at once.
  RemoteServerOptions options;
  options.maxConnections = 1;
  Start("pw", "", options);
  RawSocket client;
  ASSERT_EQ(Login(client, "pw"), 25);
  RawSocket newcomer;
  ASSERT_TRUE(newcomer.Connect(port_, "127.0.0.1", "127.0.0.2"));
  EXPECT_TRUE(newcomer.ClosedByPeer(2000));
  ASSERT_TRUE(client.SendFrame(10));
  auto end = client.ReceiveFrameSkippingKeepAlive();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type, 12) << "the authenticated client is still served";
}

// Peers that connect and say nothing, each reconnecting soon after the server lets it go.
class SilentPeers {
 public:
  SilentPeers(uint16_t port, std::vector<const char*> from) : port_(port), from_(std::move(from)) {
    thread_ = std::thread([this] {
      std::vector<RawSocket> peers(from_.size());
      std::vector<bool> connected(from_.size(), false);
      while (!stop_) {
        for (size_t i = 0; i < peers.size(); ++i)
          if (!connected[i] || peers[i].ClosedByPeer(0)) connected[i] = peers[i].Connect(port_, "127.0.0.1", from_[i]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~SilentPeers() {
    stop_ = true;
    thread_.join();
  }

 private:
  uint16_t port_;
  std::vector<const char*> from_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Eight silent peers that reconnect (with the server's default limits) once filled every place
// for as long as they kept at it; a real client must now get its handshakes through.
TEST_F(ServerHandshakeTest, SilentPeersThatReconnectDoNotKeepAClientOut) {
  struct Case {
    const char* what;
    std::vector<const char*> from;
  };
  const Case cases[] = {
      {"eight peers from one address", std::vector<const char*>(8, "127.0.0.2")},
      {"eight peers from eight addresses",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"}},
  };
  for (const Case& c : cases) {
    Start("pw");
    SilentPeers peers(port_, c.from);
    for (int t = 0; t < 100 && manager_->AcceptedCount() < std::min<size_t>(c.from.size(), 2); ++t)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the peers take what they can
    constexpr int kProbes = 10;
    int through = 0;
    for (int probe = 0; probe < kProbes; ++probe) {
      RawSocket s;
      if (testing::LoginControl(s, port_, "pw") == 25) ++through;
      s.Close();
      // The next probe is a new client only once the server has seen this one go.
      for (int t = 0; t < 100 && manager_->ClientCount() > 0; ++t)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(through, kProbes) << c.what;
  }
}

// The first bytes of a handshake (the peer's whole Hello) must come within 3 seconds, however
// long a later receive of an established connection may take.
TEST_F(ServerHandshakeTest, HelloMustArriveWithinThreeSeconds) {
  Start("pw");
  RawSocket silent, partial;
  ASSERT_TRUE(silent.Connect(port_));
  ASSERT_TRUE(partial.Connect(port_));
  auto hello = MakeRemoteFrame(RemoteMessage::Hello, HelloPayload(kControlProtocolVersion).data(), 123);
  hello.resize(hello.size() / 2);
  ASSERT_TRUE(partial.SendRaw(hello));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.ClosedByPeer(6000));
  EXPECT_TRUE(partial.ClosedByPeer(1000));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
  EXPECT_LT(elapsed, std::chrono::milliseconds(4500));
}

TEST_F(ServerHandshakeTest, PortInUseLeavesTheServerStopped) {
  testing::RawListener holder;
  machine_ = std::make_unique<LocalRemoteMachine>();
  RemoteServerOptions options;
  options.firewallRule = false;
  manager_ = std::make_unique<RemoteManager>(&window_, machine_.get(), options);
  manager_->SetPort(holder.Port());
  manager_->SetPasswords("pw", 2, "", 0);
  EXPECT_EQ(manager_->Start(), 10048u);
  EXPECT_FALSE(manager_->Listening());
}

TEST_F(ServerHandshakeTest, StopServerEndsEveryConnection) {
  Start("pw");
  RawSocket s;
  ASSERT_EQ(Login(s, "pw"), 25);
  EXPECT_EQ(manager_->AcceptedCount(), 1u);
  manager_->StopServer();
  EXPECT_TRUE(s.ClosedByPeer());
  EXPECT_EQ(manager_->AcceptedCount(), 0u);
  RawSocket late;
  EXPECT_FALSE(late.Connect(port_));
}

// The server's side of a connection it ended sits in TIME-WAIT on the listening port for a
// while; a server started again on that port (the options dialog's stop and start, a program
// restarted with ListenAutoStart) must listen at once all the same.
TEST_F(ServerHandshakeTest, StopWithAConnectedClientThenStartOnTheSamePort) {
  Start("pw");
  const uint16_t port = port_;
  RawSocket s;
  ASSERT_EQ(Login(s, "pw"), 25);
  manager_->StopServer();
  EXPECT_TRUE(s.ClosedByPeer());
  s.Close();
  manager_->SetPort(port);
  ASSERT_EQ(manager_->Start(), ERROR_SUCCESS) << "the port is held by the ended connection";
  EXPECT_EQ(manager_->BoundPort(), port);
  RawSocket again;
  EXPECT_EQ(Login(again, "pw"), 25);
  // Another listener on the port still keeps the server from starting.
  manager_->StopServer();
  testing::RawListener holder;
  manager_->SetPort(holder.Port());
  EXPECT_EQ(manager_->Start(), 10048u);
}

class ServerSettingsTest : public testing::MachineRootTest {};

TEST_F(ServerSettingsTest, PasswordsAreStoredProtectedAndPlainValuesAreReplaced) {
  ASSERT_EQ(SaveServerSettings(20001, "read-write", "read-only", true), 0u);
  RegistryStore store;
  std::shared_ptr<RegistryHive> hive;
  ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(hive->QueryValue(RegRoot::LocalMachine, kKelvaraKey, "ListenPass", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<uint32_t>(REG_BINARY));
  const std::string plain = "read-write";
  EXPECT_EQ(std::search(data.begin(), data.end(), plain.begin(), plain.end()), data.end());
  uint32_t value = 0;
  ASSERT_TRUE(store.ReadDword("ListenPort", &value));
  EXPECT_EQ(value, 20001u);
  EXPECT_TRUE(RemoteManager::AutoStartWanted());

  // A plain string left by an older version is read and replaced by its protected form.
  ASSERT_EQ(store.WriteValue(RegRoot::LocalMachine, kKelvaraKey, "ListenPass", REG_SZ, "legacy-pass", 12), 0u);
  RemoteNoticeQueue window;
  LocalRemoteMachine machine;
  RemoteServerOptions options;
  options.firewallRule = false;
  RemoteManager manager(&window, &machine, options);
  ASSERT_TRUE(manager.LoadSettings());
  EXPECT_EQ(manager.Port(), 20001);
  ASSERT_EQ(hive->QueryValue(RegRoot::LocalMachine, kKelvaraKey, "ListenPass", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<uint32_t>(REG_BINARY));
  char out[64];
  size_t length = 0;
  ASSERT_EQ(UnprotectData(Machine(), data.data(), data.size(), out, sizeof out, &length), ERROR_SUCCESS);
  EXPECT_EQ(std::string(out, length), "legacy-pass");
}

TEST_F(ServerSettingsTest, DialogRulesRefuseBadInputAndSaveNothing) {
  EXPECT_EQ(SaveServerSettings(0, "a", "", false), 457u);
  EXPECT_EQ(SaveServerSettings(65536, "a", "", false), 457u);
  EXPECT_EQ(SaveServerSettings(20000, "", "b", false), 338u);
  EXPECT_EQ(SaveServerSettings(20000, "same", "same", false), kEqualPasswordsMessage);
  RegistryStore store;
  uint32_t value = 0;
  EXPECT_FALSE(store.ReadDword("ListenPort", &value)) << "nothing saved";
  // An empty read-only password deletes the value; auto-start off deletes its value.
  ASSERT_EQ(SaveServerSettings(20000, "a", "b", true), 0u);
  ASSERT_EQ(SaveServerSettings(20000, "a", "", false), 0u);
  char buffer[128];
  EXPECT_FALSE(store.ReadValue(RegRoot::LocalMachine, kKelvaraKey, "ListenPassRead", buffer, sizeof buffer));
  EXPECT_FALSE(store.ReadDword("ListenAutoStart", &value));
}

TEST_F(ServerSettingsTest, UndecryptablePasswordMeansNoServer) {
  ASSERT_EQ(SaveServerSettings(20000, "secret", "", false), 0u);
  std::filesystem::remove(Machine().MachineKeyFile());  // as if the key were lost
  RemoteNoticeQueue window;
  LocalRemoteMachine machine;
  RemoteServerOptions options;
  options.firewallRule = false;
  RemoteManager manager(&window, &machine, options);
  EXPECT_FALSE(manager.LoadSettings());
  EXPECT_FALSE(manager.HasReadWritePassword());
  EXPECT_EQ(manager.Start(), kErrorNoServerPassword);
}

}  // namespace
}  // namespace kelvara

namespace kelvara {
namespace {

class FirewallRuleTest : public testing::MachineRootTest {};

TEST_F(FirewallRuleTest, StartingTheServerRecordsTheRuleThroughNetsh) {
  const auto netsh = testing::BuildPath("src/remote/netsh/netsh");
  if (!std::filesystem::exists(netsh)) GTEST_SKIP() << "the netsh stand-in is not built: " << netsh;
  ASSERT_TRUE(Machine().EnsureLayout());
  std::filesystem::copy_file(netsh, Machine().SystemDir() / "netsh");
  constexpr const char* kRules =
      "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";
  std::shared_ptr<RegistryHive> hive;
  ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
  // A stale rule for the same program is replaced.
  ASSERT_EQ(hive->CreateKey(RegRoot::LocalMachine, kRules), ERROR_SUCCESS);
  const std::string stale = "v2.10|Action=Block|Active=TRUE|Dir=In|App=/opt/Kelvara.exe|Name=Kelvara.Remote|";
  ASSERT_EQ(hive->SetValue(RegRoot::LocalMachine, kRules, "Kelvara.Remote", REG_SZ, stale.c_str(), stale.size() + 1),
            ERROR_SUCCESS);

  RemoteNoticeQueue window;
  LocalRemoteMachine machine;
  RemoteServerOptions options;
  options.programPath = "/opt/Kelvara.exe";
  RemoteManager manager(&window, &machine, options);
  manager.SetPort(0);
  manager.SetPasswords("pw", 2, "", 0);
  ASSERT_EQ(manager.Start(), ERROR_SUCCESS) << "the server does not wait for netsh";
  std::string rule;
  for (int i = 0; i < 100; ++i) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!hive->QueryValue(RegRoot::LocalMachine, kRules, "Kelvara.Remote", &type, &data) && !data.empty())
      rule = reinterpret_cast<const char*>(data.data());
    if (rule.find("Allow") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_EQ(rule, "v2.10|Action=Allow|Active=TRUE|Dir=In|App=/opt/Kelvara.exe|Name=Kelvara.Remote|");

  // The stand-in refuses what it does not know, as netsh does.
  auto bad = testing::RunProcess({netsh.string(), "advfirewall", "firewall", "add", "rule", "name=x", "action=maybe"});
  EXPECT_EQ(bad.exitCode, 1);
  auto none = testing::RunProcess({netsh.string(), "advfirewall", "firewall", "delete", "rule", "name=absent"});
  EXPECT_EQ(none.exitCode, 1);
}

}  // namespace
}  // namespace kelvara
