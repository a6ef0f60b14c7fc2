// The driver's side of a data connection: the region of a secure volume on another PC's disk,
// reached over the remote protocol and presented as a PhysicalDrive, so that the driver's
// sector path (cipher, FUSE block file) runs unchanged on a remote volume. Opening sends the
// data Hello (version 2020040503, disk number, sector size, region start and data length,
// read-only wish) and takes the server's reply: a read-only byte of 1 makes the drive
// read-only. The drive reaches from the region start (the key check sector, which the server
// never serves) to the end of the data area, one sector after region start + data length: the
// same sectors a local mount of the volume covers.
//
// Reads and writes become ReadBlocks/WriteBlocks of at most kMaxBlockDataLength bytes, pipelined
// on the one stream: callers on any number of threads send their requests in turn (whole frames
// under the send lock, at most requestsInFlight outstanding); the answers come in request order,
// and one waiting caller at a time takes them off the stream and hands each to its owner (read
// data goes straight from the socket into the owner's buffer). A long transfer is cut into several block
// requests so that the server reads the next while this side takes in the last. A reader that
// goes on where its last read ended gets the next blocks requested ahead of it (readAheadBytes
// beyond its read), so that one sequential reader also keeps requests in flight; a block read
// ahead serves a read only when no write went out after it was requested, and a read that
// does not continue the last one drops them all. A thread of its own takes the answers to the
// blocks read ahead as they come, so that the reader finds their data in and checked. A KeepAlive goes out
// whenever the connection has been quiet for the keep-alive interval.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/physical_drive.h"
#include "remote/remote_connection.h"

namespace kelvara {

struct RemoteDataTarget {
  uint32_t serverAddress = 0;  // IPv4, network order (as the MountRequest carries it)
  uint16_t serverPort = 0;     // host order
  uint32_t diskNumber = 0;     // on the server
  uint32_t bytesPerSector = 512;
  uint64_t regionStart = 0;    // the key check sector
  uint64_t regionLength = 0;   // the data area length
  bool readOnly = false;       // asked for; the server may impose it
  RemoteTimers timers;         // keepAliveMs, receiveLimitMs, sendStallLimitMs are used
  int connectAttempts = 2;
  uint32_t connectWaitMs = 3000;
  uint32_t requestsInFlight = 16;      // at most this many block requests outstanding
  uint32_t readAheadBytes = 2u << 20;  // requested ahead of a sequential reader; 0: none
};

class RemoteBlockDrive final : public PhysicalDrive {
 public:
  // ERROR_INVALID_PARAMETER for a target that is no volume region; kErrorNotConnected when
  // the server cannot be reached; ERROR_ACCESS_DENIED when it refused the data connection.
  static WinError Open(const RemoteDataTarget& target, std::unique_ptr<RemoteBlockDrive>* out);
  ~RemoteBlockDrive() override;

  DiskGeometry Geometry() const override;
  StorageDescriptor Storage() const override;
  DiskAttributes Attributes() const override;
  WinError Flush() override { return ERROR_SUCCESS; }
  bool GrantedReadOnly() const { return readOnly_; }
  bool Connected() const { return fd_ >= 0 && !broken_; }

 protected:
  // Safe to call from several threads at once.
  WinError RawRead(uint64_t offset, void* buffer, size_t length) override;
  WinError RawWrite(uint64_t offset, const void* buffer, size_t length) override;

 private:
  // One caller's transfer: its block requests still unanswered and its first failure.
  struct Transfer {
    uint32_t outstanding = 0;
    WinError result = ERROR_SUCCESS;
  };
  // One block request on the wire, in the order it was sent.
  struct Pending {
    bool write;
    bool background;  // a block read ahead: its answer is taken as soon as it comes
    uint64_t offset;
    uint32_t length;
    uint8_t* data;  // where read data goes
    Transfer* owner;
  };

  RemoteBlockDrive(const RemoteDataTarget& target, int fd, bool readOnly);
  bool SendAll(const void* data, size_t length);
  bool SendParts(const void* head, size_t headLength, const void* body, size_t bodyLength);
  bool ReceiveAll(void* data, size_t length);
  // A block of the volume requested before it was asked for: a sequential reader's next one.
  struct ReadAhead {
    ~ReadAhead();  // gives its buffer back to the drive
    RemoteBlockDrive* drive = nullptr;
    uint64_t offset = 0;
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> data;
    Transfer transfer;
    uint64_t writesSentAtIssue = 0;  // a write sent after it was requested makes it useless
    bool handedOver = false;         // its answer went straight into a reader's buffer, not into data
  };
  std::unique_ptr<uint8_t[]> TakeSpareBlock();
  void KeepSpareBlock(std::unique_ptr<uint8_t[]> data);
  uint32_t ReadAheadBlockLength() const;

  // piece: the length of each block request (0: the transfer cut in four or more).
  void Issue(bool write, uint64_t offset, uint8_t* buffer, size_t length, Transfer* transfer, uint64_t piece = 0,
             bool background = false);
  WinError Run(bool write, uint64_t offset, uint8_t* buffer, size_t length);
  WinError Read(uint64_t offset, uint8_t* buffer, size_t length);
  bool TakeFromReadAhead(std::unique_lock<std::mutex>& state, uint64_t offset, uint8_t* buffer, size_t length);
  void ReadAheadFrom(uint64_t from);
  static constexpr uint32_t kReadAheadBlock = 256 * 1024;
  void DropReadAhead(std::unique_lock<std::mutex>& state);
  template <typename Done>
  void WaitFor(std::unique_lock<std::mutex>& state, Done done);
  // Takes one answer off the stream for the oldest request; false when the stream is broken.
  bool ReceiveAnswer(const Pending& p, WinError* result);
  void ReceiveOne(std::unique_lock<std::mutex>& state);
  void ReadAheadReceiverMain();
  void FailAllLocked();
  void KeepAliveMain();

  RemoteDataTarget target_;
  int fd_ = -1;
  bool readOnly_ = false;
  std::atomic<bool> broken_{false};
  std::mutex sendLock_;  // whole frames, and their place in pending_
  std::mutex stateLock_;   // pending_, receiving_, every Transfer, the read-ahead
  std::condition_variable stateCv_;
  std::deque<Pending> pending_;
  bool receiving_ = false;  // a caller is taking an answer off the stream
  std::deque<std::shared_ptr<ReadAhead>> ahead_;  // in volume order, each one after the other
  uint64_t lastReadEnd_ = UINT64_MAX;
  uint64_t writesSent_ = 0;
  bool stopping_ = false;
  std::atomic<uint32_t> lastSend_{0};
  std::mutex keepAliveLock_;
  std::condition_variable keepAliveCv_;
  bool keepAliveStop_ = false;
  std::thread keepAlive_;
  std::thread readAheadReceiver_;
  std::mutex spareLock_;
  std::vector<std::unique_ptr<uint8_t[]>> spareBlocks_;  // read-ahead buffers to use again
};

// The server cannot be reached (the Windows code for a network connection that does not exist).
inline constexpr WinError kErrorNotConnected = 2250;

}  // namespace kelvara
