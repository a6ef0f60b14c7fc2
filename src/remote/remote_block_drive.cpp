// The data connection as a drive (see remote_block_drive.h).
#include "remote/remote_block_drive.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/tick.h"

namespace kelvara {
namespace {

int ConnectOnce(uint32_t address, uint16_t port, uint32_t waitMs) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) {
      close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (poll(&p, 1, static_cast<int>(waitMs)) <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
        error != 0) {
      close(fd);
      return -1;
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WaitFd(int fd, short events, uint32_t timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, static_cast<int>(timeoutMs));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR));
  }
}

}  // namespace

WinError RemoteBlockDrive::Open(const RemoteDataTarget& t, std::unique_ptr<RemoteBlockDrive>* out) {
  const uint64_t bps = t.bytesPerSector;
  if (bps < 512 || bps % 512 || t.diskNumber > 127 || t.regionStart % bps || t.regionLength < 2 * bps ||
      t.regionLength % bps || t.regionLength > UINT64_MAX - bps || t.regionStart > UINT64_MAX - bps - t.regionLength ||
      !t.serverAddress || !t.serverPort)
    return ERROR_INVALID_PARAMETER;
  int fd = -1;
  for (int attempt = 0; attempt < t.connectAttempts && fd < 0; ++attempt) fd = ConnectOnce(t.serverAddress, t.serverPort, t.connectWaitMs);
  if (fd < 0) return kErrorNotConnected;
  std::unique_ptr<RemoteBlockDrive> drive(new RemoteBlockDrive(t, fd, t.readOnly));
  HelloWire hello{};
  hello.protocolVersion = kDataProtocolVersion;
  hello.diskNumber = static_cast<int32_t>(t.diskNumber);
  hello.bytesPerSector = static_cast<int32_t>(t.bytesPerSector);
  hello.regionStart = t.regionStart;
  hello.regionLength = t.regionLength;
  hello.readOnly = t.readOnly ? 1 : 0;
  auto frame = MakeRemoteFrame(RemoteMessage::Hello, &hello, sizeof hello);
  FrameHeaderWire header{};
  HelloWire reply{};
  if (!drive->SendAll(frame.data(), frame.size()) || !drive->ReceiveAll(&header, sizeof header))
    return ERROR_ACCESS_DENIED;  // a refused data connection is closed without reply
  if (header.type != static_cast<uint8_t>(RemoteMessage::Hello) || header.payloadLength != sizeof reply ||
      !drive->ReceiveAll(&reply, sizeof reply) || reply.protocolVersion != kDataProtocolVersion)
    return ERROR_ACCESS_DENIED;
  drive->readOnly_ = t.readOnly || reply.readOnly == 1;
  drive->keepAlive_ = std::thread([d = drive.get()] { d->KeepAliveMain(); });
  *out = std::move(drive);
  return ERROR_SUCCESS;
}

RemoteBlockDrive::RemoteBlockDrive(const RemoteDataTarget& target, int fd, bool readOnly)
    : PhysicalDrive(target.diskNumber, kDriveReadWrite), target_(target), fd_(fd), readOnly_(readOnly) {
  lastSend_ = TickCount();
}

RemoteBlockDrive::~RemoteBlockDrive() {
  {
    std::lock_guard lock(stopLock_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (keepAlive_.joinable()) keepAlive_.join();
  if (fd_ >= 0) close(fd_);
}

DiskGeometry RemoteBlockDrive::Geometry() const {
  // The drive ends with the volume's data area: it starts one sector after the key check sector
  // (the region start) and is region length long, as the local mount of the volume sees it.
  return DiskGeometry{target_.regionStart + target_.bytesPerSector + target_.regionLength, target_.bytesPerSector};
}

StorageDescriptor RemoteBlockDrive::Storage() const {
  StorageDescriptor d;
  d.busType = kBusUnknown;
  d.vendor = "Kelvara";
  d.product = "Remote " + DottedAddress(target_.serverAddress);
  return d;
}

DiskAttributes RemoteBlockDrive::Attributes() const {
  DiskAttributes a;
  a.readOnly = readOnly_;
  a.offline = broken_;
  return a;
}

bool RemoteBlockDrive::SendAll(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length) {
    ssize_t n = send(fd_, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFd(fd_, POLLOUT, target_.timers.sendStallLimitMs))
      continue;
    broken_ = true;
    return false;
  }
  lastSend_ = TickCount();
  return true;
}

bool RemoteBlockDrive::ReceiveAll(void* data, size_t length) {
  auto* p = static_cast<uint8_t*>(data);
  while (length) {
    ssize_t n = recv(fd_, p, length, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFd(fd_, POLLIN, target_.timers.receiveLimitMs))
      continue;
    broken_ = true;
    return false;
  }
  return true;
}

WinError RemoteBlockDrive::Transfer(bool write, uint64_t offset, uint8_t* buffer, size_t length) {
  std::lock_guard lock(ioLock_);
  if (broken_ || fd_ < 0) return ERROR_DEVICE_NOT_CONNECTED;
  const uint32_t chunk = kMaxBlockDataLength - kMaxBlockDataLength % target_.bytesPerSector;
  const uint32_t window = target_.requestsInFlight ? target_.requestsInFlight : 1;
  struct Pending {
    uint64_t offset;
    uint32_t length;
    uint8_t* data;
  };
  std::deque<Pending> inFlight;
  size_t sent = 0;
  WinError result = ERROR_SUCCESS;
  std::vector<uint8_t> frame;
  while (sent < length || !inFlight.empty()) {
    // Keep the window full, then take the oldest answer.
    while (sent < length && inFlight.size() < window) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk, length - sent));
      BlockRequestWire request{0, target_.diskNumber, offset + sent, n};
      if (write) {
        request.crc = BlockCrc(buffer + sent, n);
        frame = MakeBlockFrame(RemoteMessage::WriteBlocks, request, buffer + sent, n);
      } else {
        frame = MakeRemoteFrame(RemoteMessage::ReadBlocks, &request, sizeof request);
      }
      if (!SendAll(frame.data(), frame.size())) return ERROR_DEVICE_NOT_CONNECTED;
      inFlight.push_back({offset + sent, n, buffer + sent});
      sent += n;
    }
    const Pending p = inFlight.front();
    inFlight.pop_front();
    FrameHeaderWire header{};
    if (!ReceiveAll(&header, sizeof header) || !RemotePayloadLengthAllowed(header.type, header.payloadLength)) {
      broken_ = true;
      return ERROR_DEVICE_NOT_CONNECTED;
    }
    const auto type = static_cast<RemoteMessage>(header.type);
    if (type == RemoteMessage::ReadFailed || type == RemoteMessage::WriteFailed) {
      if (!result) result = write ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
      continue;
    }
    BlockRequestWire echo{};
    const bool expected = write ? type == RemoteMessage::WriteDone
                                : type == RemoteMessage::BlockData && header.payloadLength == sizeof echo + p.length;
    if (!expected || !ReceiveAll(&echo, sizeof echo) || echo.diskNumber != target_.diskNumber ||
        echo.byteOffset != p.offset || echo.dataLength != p.length) {
      broken_ = true;  // an answer to something else: the stream cannot be trusted any more
      return ERROR_DEVICE_NOT_CONNECTED;
    }
    if (!write) {
      if (!ReceiveAll(p.data, p.length)) return ERROR_DEVICE_NOT_CONNECTED;
      if (BlockCrc(p.data, p.length) != echo.crc && !result) result = ERROR_CRC;
    }
  }
  return result;
}

WinError RemoteBlockDrive::RawRead(uint64_t offset, void* buffer, size_t length) {
  return Transfer(false, offset, static_cast<uint8_t*>(buffer), length);
}

WinError RemoteBlockDrive::RawWrite(uint64_t offset, const void* buffer, size_t length) {
  if (readOnly_) return ERROR_WRITE_PROTECT;
  // The transfer only reads from the buffer when writing.
  return Transfer(true, offset, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), length);
}

void RemoteBlockDrive::KeepAliveMain() {
  const uint32_t interval = target_.timers.keepAliveMs ? target_.timers.keepAliveMs : 45000;
  std::unique_lock lock(stopLock_);
  for (;;) {
    const uint32_t quiet = TickCount() - lastSend_;
    const uint32_t wait = quiet >= interval ? interval : interval - quiet;
    if (stopCv_.wait_for(lock, std::chrono::milliseconds(wait), [this] { return stopping_; })) return;
    if (TickCount() - lastSend_ < interval) continue;
    std::unique_lock io(ioLock_, std::try_to_lock);
    if (!io.owns_lock()) continue;  // a transfer is running: the connection is not idle
    if (broken_) continue;
    auto frame = MakeRemoteFrame(RemoteMessage::KeepAlive);
    SendAll(frame.data(), frame.size());
  }
}

}  // namespace kelvara
