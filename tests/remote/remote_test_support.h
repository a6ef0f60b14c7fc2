// What the remote tests share: a peer that speaks raw frames (as client or as server), written
// here independently of the protocol code under test, and a virtual disk carrying a real
// secure volume in an MBR partition of type 0x12.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "machine_root_fixture.h"
#include "platform/drive_layout.h"
#include "platform/physical_drive.h"
#include "platform/virtual_disk.h"
#include "remote/remote_auth.h"
#include "remote/remote_protocol.h"
#include "securevol/random_source.h"
#include "securevol/secure_header.h"

namespace kelvara::testing {

struct RawFrame {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

template <typename T>
std::vector<uint8_t> Bytes(const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return std::vector<uint8_t>(p, p + sizeof value);
}

inline uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe64(uint8_t* p, uint64_t v) {
  PutLe32(p, static_cast<uint32_t>(v));
  PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// A TCP stream that sends and receives whole frames as bytes.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {}
  ~RawSocket() { Close(); }
  RawSocket(RawSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RawSocket& operator=(RawSocket&& o) noexcept {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }

  // from: the local address to connect from (another loopback address stands for another PC).
  bool Connect(uint16_t port, const char* address = "127.0.0.1", const char* from = nullptr) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int Fd() const { return fd_; }

  bool SendRaw(const std::vector<uint8_t>& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool SendFrame(uint8_t type, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> bytes(5);
    bytes[0] = type;
    PutLe32(&bytes[1], static_cast<uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return SendRaw(bytes);
  }
  // Exactly n bytes within timeoutMs; none when the peer closed or time ran out.
  std::optional<std::vector<uint8_t>> ReceiveBytes(size_t n, int timeoutMs = 5000) {
    std::vector<uint8_t> out(n);
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (done < n) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return std::nullopt;
      ssize_t got = recv(fd_, out.data() + done, n - done, 0);
      if (got <= 0) return std::nullopt;
      done += static_cast<size_t>(got);
    }
    return out;
  }
  std::optional<RawFrame> ReceiveFrame(int timeoutMs = 5000) {
    auto header = ReceiveBytes(5, timeoutMs);
    if (!header) return std::nullopt;
    RawFrame frame;
    frame.type = (*header)[0];
    uint32_t length = Le32(header->data() + 1);
    if (length > (32u << 20)) return std::nullopt;
    if (length) {
      auto payload = ReceiveBytes(length, timeoutMs);
      if (!payload) return std::nullopt;
      frame.payload = std::move(*payload);
    }
    return frame;
  }
  // The next frame that is not a KeepAlive.
  std::optional<RawFrame> ReceiveFrameSkippingKeepAlive(int timeoutMs = 5000) {
    for (;;) {
      auto frame = ReceiveFrame(timeoutMs);
      if (!frame || frame->type != 3) return frame;
    }
  }
  // True when the peer closes (or resets) the stream, with no further byte, within timeoutMs.
  bool ClosedByPeer(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t b;
    ssize_t n = recv(fd_, &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
};

// A listening socket on a loopback address (127.0.0.1 unless given) with a free port.
class RawListener {
 public:
  explicit RawListener(const char* address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawListener() { close(fd_); }
  uint16_t Port() const { return port_; }
  RawSocket Accept(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return RawSocket();
    return RawSocket(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// An independent proof: the salt is taken from the ARIA-256 round-key image given by the code
// under test (checked separately against libcrypto's cipher), PBKDF2 and ARIA from libcrypto.
inline std::vector<uint8_t> OpenSslAria256Ecb(const uint8_t key[32], const uint8_t* data, size_t length) {
  std::vector<uint8_t> out(length + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aria_256_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, data, static_cast<int>(length));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

inline std::vector<uint8_t> OpenSslProof(const uint8_t key[32], const uint8_t salt[32], const std::string& password) {
  uint8_t field[32] = {};
  std::memcpy(field, password.data(), std::min(password.size(), sizeof field));
  uint8_t derived[32];
  PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(field), 32, salt, 32, 1004, 32, derived);
  return OpenSslAria256Ecb(key, derived, 32);
}

// A control connection from this PC (127.0.0.1) through the whole handshake with the password:
// the server's grant (25 read-write, 26 read-only, 27 denied), or 0 when the exchange broke off.
inline uint8_t LoginControl(RawSocket& s, uint16_t port, const std::string& password) {
  HelloWire h{};
  h.protocolVersion = kControlProtocolVersion;
  AddressCheckWire a{};
  a.targetAddress = 0x0100007F;
  if (!s.Connect(port) || !s.SendFrame(1, Bytes(h))) return 0;
  auto hello = s.ReceiveFrame();
  if (!hello || !s.SendFrame(28, Bytes(a))) return 0;
  auto accepted = s.ReceiveFrame();
  auto offer = s.ReceiveFrame();
  if (!accepted || accepted->type != 2 || !offer || offer->type != 24) return 0;
  uint8_t key[32], c[32], salt[32];
  GatherRandomBytes(c, 32, false);
  std::memcpy(key, offer->payload.data(), 16);
  std::memcpy(key + 16, c, 16);
  SessionSalt(key, salt);
  std::vector<uint8_t> answer(c, c + 32);
  auto proof = OpenSslProof(key, salt, password);
  answer.insert(answer.end(), proof.begin(), proof.end());
  s.SendFrame(24, answer);
  auto grant = s.ReceiveFrame();
  return grant ? grant->type : 0;
}

// A disk with an MBR whose first partition (type 0x12) holds a secure volume. The formatter
// is left out (the protocol never looks past the header sectors), unless one is given.
struct SecureDisk {
  uint32_t disk = 0;
  uint32_t sectorSize = 512;
  uint64_t partitionStart = 1 << 20;
  uint64_t partitionLength = 0;
  uint64_t RegionStart() const { return partitionStart + 0x100000 - sectorSize; }
  uint64_t DataLength() const { return partitionLength - 0x100000; }
  uint64_t HeaderOffset() const { return partitionStart + sectorSize; }
};

inline bool WriteMbr(uint32_t disk, const std::vector<std::pair<uint64_t, uint64_t>>& partitions, uint8_t type) {
  std::unique_ptr<PhysicalDrive> drive;
  if (PhysicalDrive::Open(disk, kDriveReadWrite, &drive)) return false;
  if (CreateDisk(*drive, CreateDiskRequest{kStyleMbr, 0x1234ABCD})) return false;
  DriveLayout layout;
  layout.style = kStyleMbr;
  layout.mbrSignature = 0x1234ABCD;
  for (size_t i = 0; i < 4; ++i) {
    PartitionEntry e;
    e.style = kStyleMbr;
    e.rewritePartition = true;
    if (i < partitions.size()) {
      e.startingOffset = partitions[i].first;
      e.partitionLength = partitions[i].second;
      e.partitionNumber = static_cast<uint32_t>(i + 1);
      e.mbr.partitionType = type;
      e.mbr.recognizedPartition = true;
      e.mbr.hiddenSectors = static_cast<uint32_t>(partitions[i].first / 512);
    }
    layout.entries.push_back(e);
  }
  return SetDriveLayout(*drive, layout) == ERROR_SUCCESS;
}

inline bool MakeSecureVolume(const SecureDisk& d, const std::string& alias, const std::string& password,
                             const FormatVolumeFn& format = {}) {
  std::unique_ptr<PhysicalDrive> drive;
  if (PhysicalDrive::Open(d.disk, kDriveReadWrite, &drive)) return false;
  std::string pw = password;
  WinError err = 0;
  FormatVolumeFn noFormat = [](const char*, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t,
                               uint32_t) { return 0; };
  return CreateSecureHeader(d.disk, drive.get(), drive->Geometry().sizeBytes, d.partitionStart, d.partitionLength,
                            alias, pw.data(), 1, 0, d.sectorSize, &err, nullptr, nullptr,
                            format ? format : noFormat) == 1;
}

inline std::vector<uint8_t> ReadDiskBytes(const MachineRoot& root, uint32_t disk, uint64_t offset, size_t length) {
  std::vector<uint8_t> out(length);
  std::ifstream f(VirtualDisks(root).ImagePath(disk), std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
  return out;
}

}  // namespace kelvara::testing
