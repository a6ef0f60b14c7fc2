// The driver's data connection against a scripted server: a peer that answers ReadBlocks in
// request order and can spoil an answer's data or vanish in the middle of one. Reads ahead of a
// sequential reader are received straight into the reader's buffer; whatever the server does,
// a read returns the disk's bytes or an error, never other bytes, and never waits forever.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "remote/remote_block_drive.h"
#include "remote/remote_protocol.h"
#include "remote_test_support.h"

namespace kelvara {
namespace {

using testing::RawListener;
using testing::RawSocket;

constexpr uint64_t kRegionStart = (1 << 20) - 512;
constexpr uint64_t kRegionLength = 64u << 20;

// The byte the scripted disk holds at an absolute offset.
uint8_t DiskByte(uint64_t at) { return static_cast<uint8_t>((at * 131) ^ (at >> 9) ^ (at >> 17)); }

// What the server does with the n-th ReadBlocks (counted from 0).
enum class Answer { kGood, kSpoiled, kCutAndClose };

// Takes the data Hello, grants read-write, then answers ReadBlocks in order as plan says.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<Answer(uint32_t)> plan) : plan_(std::move(plan)) {
    thread_ = std::thread([this] { Main(); });
  }
  ~ScriptedServer() {
    done_ = true;
    thread_.join();
  }
  uint16_t Port() const { return listener_.Port(); }
  uint32_t Requests() const { return requests_; }

 private:
  void Main() {
    RawSocket peer = listener_.Accept();
    auto hello = peer.ReceiveFrame();
    if (!hello || hello->type != static_cast<uint8_t>(RemoteMessage::Hello)) return;
    HelloWire reply{};
    std::memcpy(&reply, hello->payload.data(), sizeof reply);
    reply.readOnly = 0;
    if (!peer.SendFrame(hello->type, testing::Bytes(reply))) return;
    while (!done_) {
      auto frame = peer.ReceiveFrameSkippingKeepAlive(200);
      if (!frame) continue;
      if (frame->type != static_cast<uint8_t>(RemoteMessage::ReadBlocks) || frame->payload.size() != 18) return;
      BlockRequestWire request{};
      std::memcpy(&request, frame->payload.data(), sizeof request);
      std::vector<uint8_t> data(request.dataLength);
      for (uint32_t i = 0; i < request.dataLength; ++i) data[i] = DiskByte(request.byteOffset + i);
      request.crc = BlockCrc(data.data(), data.size());
      // A disk slower than the reader: the reader finds its blocks still on their way.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const Answer answer = plan_(requests_++);
      if (answer == Answer::kSpoiled) data[data.size() / 4] ^= 0x40;  // inside the checked half
      auto bytes = MakeBlockFrame(RemoteMessage::BlockData, request, data.data(), request.dataLength);
      if (answer == Answer::kCutAndClose) bytes.resize(bytes.size() / 2);
      if (!peer.SendRaw(bytes) || answer == Answer::kCutAndClose) return;  // the peer closes
    }
  }

  std::function<Answer(uint32_t)> plan_;
  RawListener listener_;
  std::atomic<bool> done_{false};
  std::atomic<uint32_t> requests_{0};
  std::thread thread_;
};

std::unique_ptr<RemoteBlockDrive> OpenDrive(const ScriptedServer& server) {
  RemoteDataTarget t;
  t.serverAddress = htonl(INADDR_LOOPBACK);
  t.serverPort = server.Port();
  t.regionStart = kRegionStart;
  t.regionLength = kRegionLength;
  std::unique_ptr<RemoteBlockDrive> drive;
  EXPECT_EQ(RemoteBlockDrive::Open(t, &drive), ERROR_SUCCESS);
  return drive;
}

// Sequential 1 MiB reads (several blocks read ahead at once) from the start of the volume: the
// count of reads that returned the disk's bytes, and the first read with other bytes (-1: none).
struct ReadRun {
  int good = 0, failed = 0, wrong = -1;
  WinError lastError = ERROR_SUCCESS;
};
ReadRun ReadSequentially(RemoteBlockDrive& drive, int reads) {
  ReadRun run;
  std::vector<uint8_t> buffer(1 << 20);
  for (int r = 0; r < reads; ++r) {
    const uint64_t at = kRegionStart + 512 + uint64_t{buffer.size()} * r;
    const WinError e = drive.ReadExact(at, buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (e) {
      ++run.failed;
      run.lastError = e;
      continue;
    }
    bool same = true;
    for (size_t i = 0; i < buffer.size() && same; ++i) same = buffer[i] == DiskByte(at + i);
    if (!same && run.wrong < 0) run.wrong = r;
    if (same) ++run.good;
  }
  return run;
}

TEST(RemoteBlockDriveTest, SpoiledAnswersNeverReachTheReader) {
  // Every seventh answer, read ahead or asked for by the reader, has data its CRC does not match.
  ScriptedServer server([](uint32_t n) { return n % 7 == 3 ? Answer::kSpoiled : Answer::kGood; });
  auto drive = OpenDrive(server);
  ASSERT_TRUE(drive);
  const ReadRun run = ReadSequentially(*drive, 24);
  EXPECT_EQ(run.wrong, -1) << "a read returned bytes the disk does not hold";
  EXPECT_GT(run.good, 12) << "a spoiled block read ahead is asked for again";
  if (run.failed) {
    EXPECT_EQ(run.lastError, ERROR_CRC);
  }
  EXPECT_GT(server.Requests(), 24u) << "blocks were read ahead";
  EXPECT_TRUE(drive->Connected());
}

TEST(RemoteBlockDriveTest, ServerVanishingInAnAnswerFailsTheReaderAtOnce) {
  // The server answers 20 block requests, is sent more (read ahead), and goes away in the middle
  // of the next answer.
  ScriptedServer server([](uint32_t n) { return n < 20 ? Answer::kGood : Answer::kCutAndClose; });
  auto drive = OpenDrive(server);
  ASSERT_TRUE(drive);
  const auto started = std::chrono::steady_clock::now();
  const ReadRun run = ReadSequentially(*drive, 16);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(run.wrong, -1);
  EXPECT_GT(run.good, 0);
  EXPECT_GT(run.failed, 0);
  EXPECT_EQ(run.lastError, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(drive->Connected());
}

}  // namespace
}  // namespace kelvara
