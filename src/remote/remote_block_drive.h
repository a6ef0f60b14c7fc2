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
// requests so that the server reads the next while this side takes in the last. A KeepAlive goes
// out whenever the connection has been quiet for the keep-alive interval.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
  uint32_t requestsInFlight = 8;  // at most this many block requests outstanding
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
    uint64_t offset;
    uint32_t length;
    uint8_t* data;  // where read data goes
    Transfer* owner;
  };

  RemoteBlockDrive(const RemoteDataTarget& target, int fd, bool readOnly);
  bool SendAll(const void* data, size_t length);
  bool SendParts(const void* head, size_t headLength, const void* body, size_t bodyLength);
  bool ReceiveAll(void* data, size_t length);
  WinError Run(bool write, uint64_t offset, uint8_t* buffer, size_t length);
  template <typename Done>
  void WaitFor(std::unique_lock<std::mutex>& state, Done done);
  // Takes one answer off the stream for the oldest request; false when the stream is broken.
  bool ReceiveAnswer(const Pending& p, WinError* result);
  void FailAllLocked();
  void KeepAliveMain();

  RemoteDataTarget target_;
  int fd_ = -1;
  bool readOnly_ = false;
  std::atomic<bool> broken_{false};
  std::mutex sendLock_;  // whole frames, and their place in pending_
  std::mutex stateLock_;   // pending_, receiving_, every Transfer
  std::condition_variable stateCv_;
  std::deque<Pending> pending_;
  bool receiving_ = false;  // a caller is taking an answer off the stream
  std::atomic<uint32_t> lastSend_{0};
  std::mutex keepAliveLock_;
  std::condition_variable keepAliveCv_;
  bool keepAliveStop_ = false;
  std::thread keepAlive_;
};

// The server cannot be reached (the Windows code for a network connection that does not exist).
inline constexpr WinError kErrorNotConnected = 2250;

}  // namespace kelvara
