// Our client connection against a server written here in raw frames: what it sends in the
// handshake (checked against an independent proof), how each failure is reported, and how the
// server's answers reach the main window and the login window.
#include <gtest/gtest.h>

#include "remote/remote_auth.h"
#include "remote/remote_client.h"
#include "remote_test_support.h"
#include "securevol/random_source.h"

namespace kelvara {
namespace {

using testing::RawFrame;
using testing::RawSocket;

constexpr uint32_t kOwnAddress = 0x0A0B0C0D;

class ClientTest : public testing::MachineRootTest {
 public:  // the case table's lambdas play the server through these
  std::unique_ptr<RemoteClientConnection> Connect(const std::string& password, RemoteTimers timers = {}) {
    auto c = std::make_unique<RemoteClientConnection>(&window_, password.data(), password.size(), timers,
                                                      [] { return std::vector<uint32_t>{kOwnAddress}; });
    EXPECT_TRUE(c->Connect("127.0.0.1", listener_.Port(), 2, 3000, true));
    server_ = listener_.Accept();
    return c;
  }
  // The raw server's side up to the key exchange; returns false at the first surprise.
  bool ServeHello(uint32_t version = kControlProtocolVersion) {
    auto hello = server_.ReceiveFrame();
    if (!hello || hello->type != 1 || hello->payload.size() != 123) return false;
    EXPECT_EQ(testing::Le32(hello->payload.data()), kControlProtocolVersion);
    EXPECT_EQ(std::vector<uint8_t>(hello->payload.begin() + 4, hello->payload.end()), std::vector<uint8_t>(119, 0));
    auto reply = hello->payload;
    testing::PutLe32(reply.data(), version);
    return server_.SendFrame(1, reply);
  }
  bool ServeAddressCheck(uint8_t answer = 2) {
    auto check = server_.ReceiveFrame();
    if (!check || check->type != 28 || check->payload.size() != 52) return false;
    EXPECT_EQ(testing::Le32(check->payload.data()), 0x0100007Fu) << "the address it was told to connect to";
    EXPECT_EQ(testing::Le32(check->payload.data() + 4), kOwnAddress);
    EXPECT_EQ(testing::Le32(check->payload.data() + 8), 0u);
    return server_.SendFrame(answer);
  }
  // Key exchange; the proof is checked against libcrypto. Returns the proof's verdict.
  bool ServeKeyExchange(const std::string& expectedPassword, uint8_t grant) {
    std::vector<uint8_t> offer(64);
    GatherRandomBytes(offer.data(), 64, false);
    if (!server_.SendFrame(24, offer)) return false;
    auto answer = server_.ReceiveFrame();
    if (!answer || answer->type != 24 || answer->payload.size() != 64) return false;
    uint8_t key[32], salt[32];
    std::memcpy(key, offer.data(), 16);
    std::memcpy(key + 16, answer->payload.data(), 16);
    SessionSalt(key, salt);
    const bool right = std::vector<uint8_t>(answer->payload.begin() + 32, answer->payload.end()) ==
                       testing::OpenSslProof(key, salt, expectedPassword);
    server_.SendFrame(grant);
    return right;
  }
  std::optional<RemoteNotice> Next(uint32_t timeoutMs = 5000) { return window_.Wait(timeoutMs); }
  // Waits for the notice with this message and code, skipping others.
  std::optional<RemoteNotice> WaitFor(uint32_t message, uint32_t code, uint32_t timeoutMs = 5000) {
    for (;;) {
      auto n = window_.Wait(timeoutMs);
      if (!n || (n->message == message && n->code == code)) return n;
    }
  }
  std::unique_ptr<RemoteClientConnection> Established(uint8_t grant = 25) {
    auto c = Connect("pw");
    EXPECT_TRUE(ServeHello() && ServeAddressCheck());
    EXPECT_TRUE(ServeKeyExchange("pw", grant));
    EXPECT_TRUE(WaitFor(WM_REMOTE_EVENT, kConnectionReady));
    return c;
  }
  std::vector<uint8_t> Entry(uint32_t bps = 512, uint8_t readOnly = 0) {
    DiskRecord r;
    std::memset(&r, 0, sizeof r);
    r.header.diskNumber = 2;
    r.header.diskSizeBytes = 64 << 20;
    r.header.bytesPerSector = bps;
    r.header.readOnly = readOnly;
    r.recordCount = 1;
    r.records[0].secureVolume = 1;
    r.records[0].startingOffset = 1 << 20;
    return EncodeDiskEntry(r);
  }

  testing::RawListener listener_;
  RawSocket server_;
  RemoteNoticeQueue window_;
};

TEST_F(ClientTest, HandshakeSendsZeroedHelloOwnAddressesAndAProofOfTheTypedPassword) {
  auto c = Connect("typed password");
  ASSERT_TRUE(ServeHello());
  ASSERT_TRUE(ServeAddressCheck());
  EXPECT_TRUE(ServeKeyExchange("typed password", 25));
  auto refresh = Next();
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->message, WM_APP_FRAME_COMMAND);
  EXPECT_EQ(refresh->code, kFrameRefresh);
  auto ready = Next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->code, kConnectionReady);
  EXPECT_FALSE(c->ReadOnly());
  EXPECT_EQ(c->PeerVersion(), kControlProtocolVersion);
}

TEST_F(ClientTest, FailedHandshakesChooseTheirMessageInOrder) {
  struct Case {
    const char* what;
    std::function<void(ClientTest&)> serve;
    uint32_t message;
    uint32_t caption;
  };
  const Case cases[] = {
      {"server busy", [](ClientTest& t) { t.server_.ReceiveFrame(), t.server_.SendFrame(23); }, 460, 93},
      {"other version", [](ClientTest& t) { t.ServeHello(2020040599); }, 453, 447},
      {"no Hello reply", [](ClientTest& t) { t.server_.ReceiveFrame(), t.server_.Close(); }, 453, 447},
      {"same PC", [](ClientTest& t) { t.ServeHello(), t.ServeAddressCheck(29); }, 461, 93},
      {"wrong password", [](ClientTest& t) { t.ServeHello(), t.ServeAddressCheck(), t.ServeKeyExchange("x", 27); },
       345, 93},
      {"key exchange of the wrong length",
       [](ClientTest& t) { t.ServeHello(), t.ServeAddressCheck(), t.server_.SendFrame(24, std::vector<uint8_t>(63)); },
       0, 0},
  };
  for (const Case& c : cases) {
    auto connection = Connect("pw");
    c.serve(*this);
    auto failed = WaitFor(WM_REMOTE_EVENT, kConnectionFailed);
    ASSERT_TRUE(failed) << c.what;
    EXPECT_EQ(failed->connection, connection.get());
    uint32_t caption = 0;
    EXPECT_EQ(ClientFailureMessage(*connection, &caption), c.message) << c.what;
    EXPECT_EQ(caption, c.caption) << c.what;
    if (std::string(c.what) == "other version") {
      EXPECT_EQ(connection->PeerVersion(), 2020040599u);
    }
    server_.Close();
  }
}

TEST_F(ClientTest, DiskEntriesBecomeNotesWithTheServerAndTheConnectionsReadOnlyState) {
  for (uint8_t grant : {25, 26}) {
    auto c = Established(grant);
    ASSERT_TRUE(server_.SendFrame(11, Entry()));
    ASSERT_TRUE(server_.SendFrame(12));
    auto arrived = WaitFor(WM_REMOTE_EVENT, kRemoteDiskArrived);
    ASSERT_TRUE(arrived);
    RemoteDiskNoteView note;
    ASSERT_TRUE(ReadDiskNote(arrived->buffer, &note));
    EXPECT_EQ(note.serverAddress, "127.0.0.1");
    EXPECT_EQ(note.serverPort, listener_.Port());
    ASSERT_EQ(note.entryLength, 65u + 465u);
    auto expected = Entry(512, grant == 26 ? 1 : 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), note.entry));
    EXPECT_TRUE(WaitFor(WM_REMOTE_EVENT, kRemoteListDone));
    c->Stop();
    server_.Close();
  }
}

TEST_F(ClientTest, InvalidEntriesAreDroppedAndOversizedFramesEndTheConnection) {
  auto c = Established();
  ASSERT_TRUE(server_.SendFrame(11, Entry(520)));
  ASSERT_TRUE(server_.SendFrame(12));
  auto next = Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->code, kRemoteListDone) << "the entry with 520-byte sectors was dropped";
  // 129 records announced: the frame is refused from its header.
  ASSERT_TRUE(server_.SendRaw({11, 0x1D, 0xEB, 0, 0}));
  auto closed = WaitFor(WM_REMOTE_EVENT, kConnectionClosed);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->connection, c.get());
}

TEST_F(ClientTest, HeaderAnswersGoToTheWaitingLoginWindowOnly) {
  auto c = Established();
  HeaderDataWire data{};
  data.diskNumber = 2;
  data.byteOffset = (1 << 20) + 512;
  data.firstSector[0] = 0xAB;
  data.thirdSector[511] = 0xCD;
  // Nobody waits: dropped.
  ASSERT_TRUE(server_.SendFrame(14, testing::Bytes(data)));
  RemoteNoticeQueue login;
  ASSERT_TRUE(server_.SendFrame(22));
  auto refresh = Next();
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->message, WM_APP_FRAME_COMMAND) << "VolumesChanged asks for a refresh";
  EXPECT_FALSE(login.Wait(100));

  c->SetLoginWindow(&login);
  ASSERT_TRUE(c->FetchHeader(2, (1 << 20) + 512));
  auto request = server_.ReceiveFrame();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->type, 13);
  EXPECT_EQ(request->payload, testing::Bytes(ReadHeaderWire{2, (1 << 20) + 512}));
  ASSERT_TRUE(server_.SendFrame(14, testing::Bytes(data)));
  auto reply = login.Wait(5000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message, WM_APP_HEADER_REPLY);
  EXPECT_EQ(reply->code, 14u);
  ASSERT_EQ(reply->buffer.size(), 1041u);
  EXPECT_TRUE(std::equal(reply->buffer.begin() + 5, reply->buffer.end(), testing::Bytes(data).begin()));
  ASSERT_TRUE(server_.SendFrame(15));
  auto failed = login.Wait(5000);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, WM_APP_HEADER_REPLY);
  EXPECT_TRUE(failed->buffer.empty());
  // A HeaderData of the wrong length ends the connection.
  ASSERT_TRUE(server_.SendFrame(14, std::vector<uint8_t>(1035)));
  EXPECT_TRUE(WaitFor(WM_REMOTE_EVENT, kConnectionClosed));
}

TEST_F(ClientTest, QuietClientSendsKeepAlivesAndSilentServerIsLeft) {
  RemoteTimers timers;
  timers.waitSliceMs = 50;
  timers.keepAliveMs = 150;
  timers.idleLimitMs = 1000;
  auto c = Connect("pw", timers);
  ASSERT_TRUE(ServeHello() && ServeAddressCheck() && ServeKeyExchange("pw", 25));
  int keepAlives = 0;
  const auto started = std::chrono::steady_clock::now();
  while (auto f = server_.ReceiveFrame(3000)) {
    EXPECT_EQ(f->type, 3);
    EXPECT_TRUE(f->payload.empty());
    ++keepAlives;
  }
  EXPECT_GE(keepAlives, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_TRUE(WaitFor(WM_REMOTE_EVENT, kConnectionClosed));
}

TEST_F(ClientTest, ConnectTriesEachAttemptAndStopPostsNothing) {
  uint16_t closedPort;
  {
    testing::RawListener gone;
    closedPort = gone.Port();
  }
  RemoteClientConnection c(&window_, "pw", 2);
  // A refused attempt goes on to the next at once: the control client's two attempts of 3000 ms
  // tell at once that no server is there.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Connect("127.0.0.1", closedPort, 2, 3000, true));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000)) << "a refusal waited";
  EXPECT_FALSE(c.Connect("not an address", 20000, 2, 200, true));

  auto established = Established();
  established->Stop();
  EXPECT_FALSE(established->Running());
  EXPECT_TRUE(server_.ClosedByPeer());
  EXPECT_FALSE(Next(300)) << "no notice after Stop";
}

}  // namespace
}  // namespace kelvara
