// The data connection as a drive (see remote_block_drive.h).
#include "remote/remote_block_drive.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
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
  if (t.readAheadBytes) drive->readAheadReceiver_ = std::thread([d = drive.get()] { d->ReadAheadReceiverMain(); });
  *out = std::move(drive);
  return ERROR_SUCCESS;
}

RemoteBlockDrive::RemoteBlockDrive(const RemoteDataTarget& target, int fd, bool readOnly)
    : PhysicalDrive(target.diskNumber, kDriveReadWrite), target_(target), fd_(fd), readOnly_(readOnly) {
  lastSend_ = TickCount();
}

RemoteBlockDrive::~RemoteBlockDrive() {
  {
    // Blocks read ahead are written into until their answers are in.
    std::unique_lock state(stateLock_);
    DropReadAhead(state);
    stopping_ = true;
  }
  stateCv_.notify_all();
  if (readAheadReceiver_.joinable()) readAheadReceiver_.join();
  {
    std::lock_guard lock(keepAliveLock_);
    keepAliveStop_ = true;
  }
  keepAliveCv_.notify_all();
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

// The header (frame header and block request) and the data in one go, without copying the data.
bool RemoteBlockDrive::SendParts(const void* head, size_t headLength, const void* body, size_t bodyLength) {
  iovec parts[2] = {{const_cast<void*>(head), headLength}, {const_cast<void*>(body), bodyLength}};
  iovec* next = parts;
  int count = bodyLength ? 2 : 1;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFd(fd_, POLLOUT, target_.timers.sendStallLimitMs)) continue;
      broken_ = true;
      return false;
    }
    auto sent = static_cast<size_t>(n);
    while (count > 0 && sent >= next->iov_len) {
      sent -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + sent;
      next->iov_len -= sent;
    }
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

// Sends the block requests of one transfer, counting them in *transfer; the answers are taken
// by whoever waits. Stops early (with the failure in *transfer) when the stream breaks.
void RemoteBlockDrive::Issue(bool write, uint64_t offset, uint8_t* buffer, size_t length, Transfer* transfer,
                             uint64_t piece, bool background) {
  const uint32_t bps = target_.bytesPerSector;
  const uint32_t window = std::max<uint32_t>(target_.requestsInFlight, 1);
  // Unless told, a long transfer goes out as four requests or more (each at least 64 KiB, at
  // most the block limit), so that the server is already reading the next while this side
  // receives one.
  const uint32_t largest = kMaxBlockDataLength - kMaxBlockDataLength % bps;
  if (!piece) piece = std::max<uint64_t>((length + 3) / 4, 64 * 1024);
  piece = std::min<uint64_t>((piece + bps - 1) / bps * bps, largest);
  for (size_t sent = 0; sent < length;) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(piece, length - sent));
    std::lock_guard send(sendLock_);
    {
      std::unique_lock state(stateLock_);
      WaitFor(state, [&] { return broken_ || pending_.size() < window; });
      if (broken_) {
        if (!transfer->result) transfer->result = ERROR_DEVICE_NOT_CONNECTED;
        return;
      }
      pending_.push_back({write, background, offset + sent, n, buffer + sent, transfer});
      ++transfer->outstanding;
    }
    if (background) stateCv_.notify_all();
    BlockRequestWire request{0, target_.diskNumber, offset + sent, n};
    uint8_t head[kFrameHeaderSize + sizeof request];
    FrameHeaderWire header{static_cast<uint8_t>(write ? RemoteMessage::WriteBlocks : RemoteMessage::ReadBlocks),
                           static_cast<uint32_t>(sizeof request + (write ? n : 0))};
    if (write) request.crc = BlockCrc(buffer + sent, n);
    std::memcpy(head, &header, sizeof header);
    std::memcpy(head + sizeof header, &request, sizeof request);
    if (!SendParts(head, sizeof head, buffer + sent, write ? n : 0)) {
      // The stream is broken: whoever receives next fails what is still pending, this too.
      shutdown(fd_, SHUT_RDWR);
      return;
    }
    if (write) {
      // Whatever was read ahead before this write went out may hold the old data, and a read
      // after a write (a partial sector's read-modify-write) is no sequential reader's.
      std::lock_guard state(stateLock_);
      ++writesSent_;
      lastReadEnd_ = UINT64_MAX;
    }
    sent += n;
  }
}

WinError RemoteBlockDrive::Run(bool write, uint64_t offset, uint8_t* buffer, size_t length) {
  if (broken_ || fd_ < 0) return ERROR_DEVICE_NOT_CONNECTED;
  Transfer transfer;
  Issue(write, offset, buffer, length, &transfer);
  std::unique_lock state(stateLock_);
  WaitFor(state, [&] { return transfer.outstanding == 0; });
  return transfer.result;
}

// A read is taken from the blocks read ahead when they cover it. A read near the furthest end
// read so far (within readAheadBytes either side: a sequential reader, also one whose requests
// arrive out of order from several threads) keeps the read-ahead going beyond that end; a read
// elsewhere drops what was read ahead.
WinError RemoteBlockDrive::Read(uint64_t offset, uint8_t* buffer, size_t length) {
  if (broken_ || fd_ < 0) return ERROR_DEVICE_NOT_CONNECTED;
  bool served = false;
  bool sequential = false;
  uint64_t from = 0;
  {
    std::unique_lock state(stateLock_);
    served = TakeFromReadAhead(state, offset, buffer, length);
    const uint64_t reach = target_.readAheadBytes;
    const bool near = lastReadEnd_ != UINT64_MAX && offset <= lastReadEnd_ + reach &&
                      offset + length + reach >= lastReadEnd_;
    if (!served && !near) DropReadAhead(state);
    sequential = served || near;
    lastReadEnd_ = sequential && lastReadEnd_ != UINT64_MAX ? std::max(lastReadEnd_, offset + length) : offset + length;
    from = lastReadEnd_;
  }
  WinError result = served ? ERROR_SUCCESS : Run(false, offset, buffer, length);
  if (result == ERROR_SUCCESS && sequential && target_.readAheadBytes) ReadAheadFrom(from);
  return result;
}

// Serves the read from the blocks read ahead when consecutive fresh blocks cover all of it;
// blocks wholly before the read are passed and go. A block inside the read whose answer has not
// begun to come in is received straight into the caller's buffer (it is handed over: its own
// buffer stays empty); the others are copied. Under stateLock_; the blocks are held while their
// answers are awaited, since other readers may drop them from the list meanwhile.
bool RemoteBlockDrive::TakeFromReadAhead(std::unique_lock<std::mutex>& state, uint64_t offset, uint8_t* buffer,
                                         size_t length) {
  while (!ahead_.empty() && ahead_.front()->offset + ahead_.front()->length <= offset) {
    std::shared_ptr<ReadAhead> passed = std::move(ahead_.front());
    ahead_.pop_front();
    WaitFor(state, [&] { return passed->transfer.outstanding == 0; });
  }
  if (!length || ahead_.empty() || ahead_.front()->offset > offset) return false;
  const uint64_t end = offset + length;
  std::vector<std::shared_ptr<ReadAhead>> covering;
  for (const auto& block : ahead_) {
    if (block->offset >= end) break;
    covering.push_back(block);
  }
  if (covering.back()->offset + covering.back()->length < end) return false;
  auto usable = [&](const ReadAhead& block) {
    return !block.handedOver && !block.transfer.result && block.writesSentAtIssue == writesSent_;
  };
  for (const auto& block : covering)
    if (!usable(*block)) return false;
  // The answer being received right now (the front, while receiving_) keeps its destination.
  for (const auto& block : covering) {
    if (!block->transfer.outstanding || block->offset < offset || block->offset + block->length > end) continue;
    for (size_t i = receiving_ ? 1 : 0; i < pending_.size(); ++i) {
      if (pending_[i].owner != &block->transfer) continue;
      pending_[i].data = buffer + (block->offset - offset);
      block->handedOver = true;
      break;
    }
  }
  // Every block is waited for, also after a failure: handed-over ones write into the buffer.
  for (const auto& block : covering) WaitFor(state, [&] { return block->transfer.outstanding == 0; });
  // Complete and fresh (checked again: another write may have gone out while waiting).
  for (const auto& block : covering)
    if (block->transfer.result || block->writesSentAtIssue != writesSent_) return false;
  for (const auto& block : covering) {
    if (block->handedOver) continue;
    const uint64_t from = std::max(offset, block->offset);
    const uint64_t to = std::min(end, block->offset + block->length);
    std::memcpy(buffer + (from - offset), block->data.get() + (from - block->offset), to - from);
  }
  return true;
}

// Keeps readAheadBytes of the volume requested beyond `from` (and beyond what is read ahead
// already), in blocks of kReadAheadBlock, inside the drive.
void RemoteBlockDrive::ReadAheadFrom(uint64_t from) {
  const uint64_t driveEnd = Geometry().sizeBytes;
  const uint32_t bps = target_.bytesPerSector;
  const uint32_t blockLength = ReadAheadBlockLength();
  for (;;) {
    auto block = std::make_shared<ReadAhead>();
    block->drive = this;
    {
      std::lock_guard state(stateLock_);
      if (broken_) return;
      const uint64_t next = ahead_.empty() ? from : ahead_.back()->offset + ahead_.back()->length;
      // Blocks the reader has gone past go with its next read; nothing is asked behind it.
      if (next < from || next >= from + target_.readAheadBytes || next % bps || next >= driveEnd) return;
      block->offset = next;
      block->length = static_cast<uint32_t>(std::min<uint64_t>(blockLength, driveEnd - next));
      block->writesSentAtIssue = writesSent_;
    }
    block->data = TakeSpareBlock();
    if (!block->data) return;
    Issue(false, block->offset, block->data.get(), block->length, &block->transfer, block->length, true);
    std::unique_lock state(stateLock_);
    const uint64_t expected = ahead_.empty() ? from : ahead_.back()->offset + ahead_.back()->length;
    if (block->offset != expected || block->transfer.result) {
      // Another reader changed the read-ahead meanwhile: this block is not needed after all.
      WaitFor(state, [&] { return block->transfer.outstanding == 0; });
      return;
    }
    ahead_.push_back(std::move(block));
  }
}

// Read-ahead buffers are used again: a fresh one of this size would be mapped, faulted in and
// zeroed page by page for every block.
std::unique_ptr<uint8_t[]> RemoteBlockDrive::TakeSpareBlock() {
  {
    std::lock_guard lock(spareLock_);
    if (!spareBlocks_.empty()) {
      std::unique_ptr<uint8_t[]> data = std::move(spareBlocks_.back());
      spareBlocks_.pop_back();
      return data;
    }
  }
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[ReadAheadBlockLength()]);
}

void RemoteBlockDrive::KeepSpareBlock(std::unique_ptr<uint8_t[]> data) {
  if (!data) return;
  std::lock_guard lock(spareLock_);
  // As many as the read-ahead holds at once, and a few for the blocks on their way out.
  if (spareBlocks_.size() < target_.readAheadBytes / ReadAheadBlockLength() + 4) spareBlocks_.push_back(std::move(data));
}

uint32_t RemoteBlockDrive::ReadAheadBlockLength() const {
  const uint32_t bps = target_.bytesPerSector;
  return std::max<uint32_t>(kReadAheadBlock / bps * bps, bps);
}

RemoteBlockDrive::ReadAhead::~ReadAhead() {
  if (drive) drive->KeepSpareBlock(std::move(data));
}

// Every block read ahead goes, once its answers are in (they are written into its buffer).
void RemoteBlockDrive::DropReadAhead(std::unique_lock<std::mutex>& state) {
  while (!ahead_.empty()) {
    std::shared_ptr<ReadAhead> block = std::move(ahead_.front());
    ahead_.pop_front();
    WaitFor(state, [&] { return block->transfer.outstanding == 0; });
  }
}

// Waits until done() holds. While nobody else takes answers off the stream, the waiting caller
// does, for whichever request is oldest, and hands each to its owner: a lone caller needs no
// other thread, and callers on several threads share one receiver at a time.
template <typename Done>
void RemoteBlockDrive::WaitFor(std::unique_lock<std::mutex>& state, Done done) {
  while (!done()) {
    if (receiving_ || pending_.empty()) {
      stateCv_.wait(state);
      continue;
    }
    if (broken_) {
      FailAllLocked();
      continue;
    }
    ReceiveOne(state);
  }
}

// Takes the oldest request's answer off the stream and hands it to its owner. Under stateLock_,
// which is let go while receiving.
void RemoteBlockDrive::ReceiveOne(std::unique_lock<std::mutex>& state) {
  receiving_ = true;
  const Pending oldest = pending_.front();  // only the receiver takes requests off the front
  state.unlock();
  WinError result = ERROR_SUCCESS;
  const bool answered = ReceiveAnswer(oldest, &result);
  state.lock();
  receiving_ = false;
  if (answered) {
    pending_.pop_front();
    if (result && !oldest.owner->result) oldest.owner->result = result;
    --oldest.owner->outstanding;
    stateCv_.notify_all();
  } else {
    FailAllLocked();
  }
}

// Answers to blocks read ahead are taken as they come, so that their data is in (and checked)
// before the reader asks for it, while the reader deciphers what it has; a caller waiting for
// its own answers takes those itself.
void RemoteBlockDrive::ReadAheadReceiverMain() {
  std::unique_lock state(stateLock_);
  for (;;) {
    stateCv_.wait(state, [&] {
      return stopping_ || (!broken_ && !receiving_ && !pending_.empty() && pending_.front().background);
    });
    if (stopping_) return;
    ReceiveOne(state);
  }
}

bool RemoteBlockDrive::ReceiveAnswer(const Pending& p, WinError* result) {
  FrameHeaderWire header{};
  for (;;) {
    if (!ReceiveAll(&header, sizeof header) || !RemotePayloadLengthAllowed(header.type, header.payloadLength))
      return false;
    // Nothing but answers is expected; a KeepAlive carries nothing and is passed over.
    if (header.type != static_cast<uint8_t>(RemoteMessage::KeepAlive)) break;
  }
  const auto type = static_cast<RemoteMessage>(header.type);
  if (type == (p.write ? RemoteMessage::WriteFailed : RemoteMessage::ReadFailed)) {
    *result = p.write ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
    return true;
  }
  BlockRequestWire echo{};
  const bool expected = p.write ? type == RemoteMessage::WriteDone
                                : type == RemoteMessage::BlockData && header.payloadLength == sizeof echo + p.length;
  // An answer to something else: the stream cannot be trusted any more.
  if (!expected || !ReceiveAll(&echo, sizeof echo) || echo.diskNumber != target_.diskNumber ||
      echo.byteOffset != p.offset || echo.dataLength != p.length)
    return false;
  if (!p.write) {
    if (!ReceiveAll(p.data, p.length)) return false;
    if (BlockCrc(p.data, p.length) != echo.crc) *result = ERROR_CRC;
  }
  return true;
}

// Every request still pending fails; no answer will come for any of them. Under stateLock_.
void RemoteBlockDrive::FailAllLocked() {
  broken_ = true;
  for (const Pending& p : pending_) {
    if (!p.owner->result) p.owner->result = ERROR_DEVICE_NOT_CONNECTED;
    --p.owner->outstanding;
  }
  pending_.clear();
  stateCv_.notify_all();
}

WinError RemoteBlockDrive::RawRead(uint64_t offset, void* buffer, size_t length) {
  return Read(offset, static_cast<uint8_t*>(buffer), length);
}

WinError RemoteBlockDrive::RawWrite(uint64_t offset, const void* buffer, size_t length) {
  if (readOnly_) return ERROR_WRITE_PROTECT;
  // The transfer only reads from the buffer when writing.
  return Run(true, offset, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), length);
}

void RemoteBlockDrive::KeepAliveMain() {
  const uint32_t interval = target_.timers.keepAliveMs ? target_.timers.keepAliveMs : 45000;
  std::unique_lock lock(keepAliveLock_);
  for (;;) {
    const uint32_t quiet = TickCount() - lastSend_;
    const uint32_t wait = quiet >= interval ? interval : interval - quiet;
    if (keepAliveCv_.wait_for(lock, std::chrono::milliseconds(wait), [this] { return keepAliveStop_; })) return;
    if (TickCount() - lastSend_ < interval || broken_) continue;
    {
      std::lock_guard state(stateLock_);
      if (!pending_.empty()) continue;  // requests are under way: the connection is not idle
    }
    std::unique_lock send(sendLock_, std::try_to_lock);
    if (!send.owns_lock()) continue;  // a request is going out right now
    auto frame = MakeRemoteFrame(RemoteMessage::KeepAlive);
    SendAll(frame.data(), frame.size());
  }
}

}  // namespace kelvara
