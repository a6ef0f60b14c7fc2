// Any bytes as what a peer sends to the remote server: the first byte chooses where they start
// — 0: the very first bytes of a connection (Hello, address check, key exchange); 1: messages
// of an authenticated control connection (ListVolumes, ReadHeader, …); 2: messages of an
// admitted data connection (ReadBlocks, WriteBlocks, …). The server runs for real over TCP on
// loopback; the machine behind it is a small disk in memory holding one secure volume, so no
// input can touch this machine's disks. The server must never crash, read or write outside the
// volume's region, or hang on any input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "remote/remote_auth.h"
#include "remote/remote_server.h"

namespace {
using namespace kelvara;

constexpr uint32_t kSector = 512;
constexpr uint64_t kDiskSize = 8 << 20;
constexpr uint64_t kPartStart = 1 << 20;
constexpr uint64_t kPartLength = 4 << 20;
constexpr uint64_t kRegionStart = kPartStart + 0x100000 - kSector;
constexpr uint64_t kRegionLength = kPartLength - 0x100000;

std::mutex gDiskLock;
std::vector<uint8_t> gDisk(kDiskSize);

class MemoryDrive : public PhysicalDrive {
 public:
  explicit MemoryDrive(uint32_t access) : PhysicalDrive(0, access) {}
  DiskGeometry Geometry() const override { return {kDiskSize, kSector}; }
  StorageDescriptor Storage() const override { return {}; }
  DiskAttributes Attributes() const override { return {}; }
  WinError Flush() override { return ERROR_SUCCESS; }

 protected:
  WinError RawRead(uint64_t offset, void* buffer, size_t length) override {
    std::lock_guard lock(gDiskLock);
    if (offset > kDiskSize || length > kDiskSize - offset) __builtin_trap();
    std::memcpy(buffer, gDisk.data() + offset, length);
    return ERROR_SUCCESS;
  }
  WinError RawWrite(uint64_t offset, const void* buffer, size_t length) override {
    // Writes may only land in the volume's sectors after the key check sector.
    if (offset <= kRegionStart || offset + length > kRegionStart + kRegionLength) __builtin_trap();
    std::lock_guard lock(gDiskLock);
    std::memcpy(gDisk.data() + offset, buffer, length);
    return ERROR_SUCCESS;
  }
};

class MemoryMachine : public RemoteMachine {
 public:
  std::mutex& DiskMapLock() override { return lock_; }
  uint32_t QueryMounts(std::vector<LocalMount>* mounts) override {
    mounts->clear();
    return 0;
  }
  bool ReadDisk(uint32_t diskNumber, DiskRecord* record) override {
    std::memset(record, 0, sizeof *record);
    if (diskNumber != 0) return false;
    record->header.diskSizeBytes = kDiskSize;
    record->header.bytesPerSector = kSector;
    record->recordCount = 1;
    record->records[0].startingOffset = kPartStart;
    record->records[0].partitionLength = kPartLength;
    record->records[0].partitionNumber = 1;
    return true;
  }
  bool ReadVolumeFields(const DiskRecord&, PartitionRecord* record) override {
    if (record->startingOffset != kPartStart) return false;
    record->secureVolume = 1;
    std::strcpy(record->alias, "fuzz");
    return true;
  }
  WinError OpenDrive(uint32_t diskNumber, bool write, std::unique_ptr<PhysicalDrive>* out) override {
    if (diskNumber != 0) return ERROR_FILE_NOT_FOUND;
    *out = std::make_unique<MemoryDrive>(write ? kDriveReadWrite : kDriveRead);
    return ERROR_SUCCESS;
  }

 private:
  std::mutex lock_;
};

struct Server {
  RemoteNoticeQueue window;
  MemoryMachine machine;
  std::unique_ptr<RemoteManager> manager;
  uint16_t port = 0;
  Server() {
    RemoteServerOptions options;
    options.firewallRule = false;
    options.interfaces = [] { return std::vector<uint32_t>{}; };
    options.timers.receiveLimitMs = 200;
    options.timers.handshakeLimitMs = 500;
    manager = std::make_unique<RemoteManager>(&window, &machine, options);
    manager->SetPort(0);
    manager->SetPasswords("fuzz", 4, "", 0);
    if (manager->Start()) __builtin_trap();
    port = manager->BoundPort();
  }
};

Server& TheServer() {
  static Server* server = new Server;  // lives for the whole run
  return *server;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendFrame(int fd, RemoteMessage type, const void* payload, uint32_t length) {
  auto frame = MakeRemoteFrame(type, payload, length);
  return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

bool ReceiveFrame(int fd, FrameHeaderWire* header, std::vector<uint8_t>* payload) {
  auto exact = [fd](void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n) {
      ssize_t got = recv(fd, b, n, 0);
      if (got <= 0) return false;
      b += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  };
  if (!exact(header, sizeof *header) || header->payloadLength > (2u << 20)) return false;
  payload->resize(header->payloadLength);
  return exact(payload->data(), payload->size());
}

// The client side of a control handshake with the right password.
bool ControlLogin(int fd) {
  HelloWire hello{};
  hello.protocolVersion = kControlProtocolVersion;
  AddressCheckWire check{};
  check.targetAddress = htonl(INADDR_LOOPBACK);
  FrameHeaderWire h{};
  std::vector<uint8_t> p;
  if (!SendFrame(fd, RemoteMessage::Hello, &hello, sizeof hello) || !ReceiveFrame(fd, &h, &p)) return false;
  if (!SendFrame(fd, RemoteMessage::AddressCheck, &check, sizeof check) || !ReceiveFrame(fd, &h, &p)) return false;
  if (!ReceiveFrame(fd, &h, &p) || h.type != static_cast<uint8_t>(RemoteMessage::KeyExchange) || p.size() != 64)
    return false;
  KeyExchangeWire answer{};  // the client's nonce needs no randomness here
  for (int i = 0; i < 32; ++i) answer.nonce[i] = static_cast<uint8_t>(i * 37 + 11);
  uint8_t field[32];
  MakePasswordField("fuzz", 4, field);
  MakePasswordProof(p.data(), answer.nonce, field, answer.second);
  if (!SendFrame(fd, RemoteMessage::KeyExchange, &answer, sizeof answer) || !ReceiveFrame(fd, &h, &p)) return false;
  return h.type == static_cast<uint8_t>(RemoteMessage::GrantReadWrite);
}

bool DataHello(int fd) {
  HelloWire hello{};
  hello.protocolVersion = kDataProtocolVersion;
  hello.bytesPerSector = kSector;
  hello.regionStart = kRegionStart;
  hello.regionLength = kRegionLength;
  FrameHeaderWire h{};
  std::vector<uint8_t> p;
  return SendFrame(fd, RemoteMessage::Hello, &hello, sizeof hello) && ReceiveFrame(fd, &h, &p) &&
         h.type == static_cast<uint8_t>(RemoteMessage::Hello);
}

// Sends the bytes, closes the sending side, and reads until the server closes.
void Feed(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  uint8_t sink[65536];
  while (recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

void WaitUntilIdle(RemoteManager& manager) {
  for (int i = 0; i < 3000 && manager.AcceptedCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Server& server = TheServer();
  WaitUntilIdle(*server.manager);
  const uint8_t mode = data[0] % 3;
  int control = Connect(server.port);
  if (control < 0) return 0;
  if (mode == 0) {
    Feed(control, data + 1, size - 1);
  } else if (ControlLogin(control)) {
    if (mode == 1) {
      Feed(control, data + 1, size - 1);
    } else {
      int dataFd = Connect(server.port);
      if (dataFd >= 0) {
        if (DataHello(dataFd)) Feed(dataFd, data + 1, size - 1);
        close(dataFd);
      }
    }
  }
  close(control);
  return 0;
}
