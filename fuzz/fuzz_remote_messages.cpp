// Any bytes as what a peer sends to the remote server: the first byte chooses where they start
// — 0: the very first bytes of a connection (Hello, address check, key exchange); 1: messages
// of an authenticated control connection (ListVolumes, ReadHeader, …); 2: messages of an
// admitted data connection (ReadBlocks, WriteBlocks, …), admitted by a control connection that
// stays logged in from one input to the next. The server runs for real over TCP on
// loopback; the machine behind it is a small disk in memory holding one secure volume, so no
// input can touch this machine's disks. The server must never crash, read or write outside the
// volume's region, or hang on any input.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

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

// The threads of this process, the kernel's count.
size_t ThreadCount() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

struct Server {
  RemoteNoticeQueue window;
  MemoryMachine machine;
  std::unique_ptr<RemoteManager> manager;
  uint16_t port = 0;
  // The authenticated control connection that admits the data connections of mode 2. A login
  // costs two password proofs (PBKDF2, 1004 rounds each), the bulk of an input's time, so it is
  // kept from one data input to the next; data inputs never touch it. It logs in before the first
  // input: its worker holds libcrypto's per-thread error state for as long as it lives, which the
  // leak checker does not count as held, so a login inside an input is reported as that input's
  // leak. The server is told not to end it for silence.
  int dataControl = -1;
  // The process's threads with the server listening and no connection but the kept one; counted
  // at the first input, as libFuzzer starts its memory watch thread after initialising us.
  size_t idleThreads = 0;
  Server() {
    RemoteServerOptions options;
    options.firewallRule = false;
    options.interfaces = [] { return std::vector<uint32_t>{}; };
    options.timers.receiveLimitMs = 200;
    options.timers.handshakeLimitMs = 500;
    options.timers.idleLimitMs = 24u * 3600 * 1000;
    manager = std::make_unique<RemoteManager>(&window, &machine, options);
    manager->SetPort(0);
    manager->SetPasswords("fuzz", 4, "", 0);
    if (manager->Start()) __builtin_trap();
    port = manager->BoundPort();
  }
  ~Server() {
    if (dataControl >= 0) close(dataControl);
    manager.reset();  // stops the listener and every connection, joining their threads
  }
};

Server* gServer = nullptr;

// Exit handlers run last registered first. This one must run before libcrypto's cleanup and
// the leak checker's exit check: stopping the manager joins its listener and every connection's
// worker, each of which frees its libcrypto error state as it exits. libcrypto's cleanup, run
// while a worker still lives, drops the key of that per-thread state, and the leak check then
// reports it.
void StopTheServer() {
  delete gServer;
  gServer = nullptr;
}

Server& TheServer() {
  if (!gServer) {
    // Registers libcrypto's exit handler before ours (an empty option set does nothing at all).
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    gServer = new Server;  // lives until the exit handler
    std::atexit(StopTheServer);
  }
  return *gServer;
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

// Until every connection of the input has ended and its worker thread is gone (the kept control
// connection stays). The manager drops a connection from its list before it joins the worker,
// so the list alone would let a worker of this input still run (and allocate or free) while
// libFuzzer weighs this input's allocations against its frees.
void WaitUntilIdle(Server& server) {
  const size_t kept = server.dataControl >= 0 ? 1 : 0;
  for (int i = 0; i < 30000; ++i) {
    if (server.manager->AcceptedCount() <= kept && ThreadCount() <= server.idleThreads + kept) return;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Drops the kept control connection when the server has closed it (it only ever receives: the
// server's keep-alives); the next data input logs in again. Checked at the start of every input,
// so that the wait for idle counts it rightly.
void CheckDataControl(Server& server) {
  if (server.dataControl < 0) return;
  uint8_t sink[4096];
  ssize_t n;
  while ((n = recv(server.dataControl, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
  }
  const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  if (!closed) return;
  close(server.dataControl);
  server.dataControl = -1;
}

bool KeepDataControl(Server& server) {
  if (server.dataControl >= 0) return true;
  int fd = Connect(server.port);
  if (fd < 0) return false;
  if (!ControlLogin(fd)) {
    close(fd);
    return false;
  }
  server.dataControl = fd;
  return true;
}

}  // namespace

// Before the first input: the server and its kept control connection.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Server& server = TheServer();
  if (!KeepDataControl(server)) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Server& server = TheServer();
  if (server.idleThreads == 0) server.idleThreads = ThreadCount() - (server.dataControl >= 0 ? 1 : 0);
  CheckDataControl(server);
  WaitUntilIdle(server);
  const uint8_t mode = data[0] % 3;
  if (mode == 2) {
    if (KeepDataControl(server)) {
      int dataFd = Connect(server.port);
      if (dataFd >= 0) {
        if (DataHello(dataFd)) Feed(dataFd, data + 1, size - 1);
        close(dataFd);
      }
    }
  } else {
    int control = Connect(server.port);
    if (control >= 0) {
      if (mode == 0 || ControlLogin(control)) Feed(control, data + 1, size - 1);
      close(control);
    }
  }
  // Every connection of this input is over and its thread joined before the next input (and
  // before libFuzzer compares this input's allocations and frees).
  WaitUntilIdle(server);
  return 0;
}
