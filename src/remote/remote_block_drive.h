// The driver's side of a data connection: the region of a secure volume on another PC's disk,
// reached over the remote protocol and presented as a PhysicalDrive, so that the driver's
// sector path (cipher, FUSE block file) runs unchanged on a remote volume. Opening sends the
// data Hello (version 2020040503, disk number, sector size, region start and data length,
// read-only wish) and takes the server's reply: a read-only byte of 1 makes the drive
// read-only. The drive reaches from the region start (the key check sector, which the server
// never serves) to the end of the data area, one sector after region start + data length, the
// same sectors a local mount of the volume covers. Reads and writes become ReadBlocks/WriteBlocks of at most kMaxBlockDataLength
// bytes; a long transfer keeps several requests in flight, which the server answers in order.
// A KeepAlive goes out whenever the connection has been quiet for the keep-alive interval.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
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
  uint32_t requestsInFlight = 4;  // at most this many block requests outstanding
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
  WinError RawRead(uint64_t offset, void* buffer, size_t length) override;
  WinError RawWrite(uint64_t offset, const void* buffer, size_t length) override;

 private:
  RemoteBlockDrive(const RemoteDataTarget& target, int fd, bool readOnly);
  bool SendAll(const void* data, size_t length);
  bool ReceiveAll(void* data, size_t length);
  WinError Transfer(bool write, uint64_t offset, uint8_t* buffer, size_t length);
  void KeepAliveMain();

  RemoteDataTarget target_;
  int fd_ = -1;
  bool readOnly_ = false;
  std::atomic<bool> broken_{false};
  std::mutex ioLock_;  // one transfer at a time on the stream
  std::atomic<uint32_t> lastSend_{0};
  std::mutex stopLock_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread keepAlive_;
};

// The server cannot be reached (the Windows code for a network connection that does not exist).
inline constexpr WinError kErrorNotConnected = 2250;

}  // namespace kelvara
