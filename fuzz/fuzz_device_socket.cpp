// Any bytes as the stream a peer writes on the driver's device socket: the real device server
// (DeviceServer::Serve, with its frame reader) listens in a private machine root under the
// temporary folder and hands each request it reads to the real driver's request handling (no
// mounter attached, so nothing touches a disk). The peer writes the input, closes its sending
// side and reads every answer until the server closes. The server must never crash or hang, must
// hand the handler exactly the buffers the frame names, and must answer in step with the
// requests: one answer per complete frame in order, never more output than the frame asked for,
// no output with an error, and an oversized frame answered ERROR_INVALID_PARAMETER as the last.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "driver/secure_volume_driver.h"
#include "platform/device_socket.h"
#include "platform/local_socket.h"
#include "platform/machine_root.h"
#include "platform/mount_backends.h"

namespace {
using namespace kelvara;

constexpr uint32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

uint32_t GetU32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

struct Device {
  std::filesystem::path rootPath;
  std::unique_ptr<DeviceServer> server;
  driver::SecureVolumeDriver driver{driver::kBuildNI, nullptr};
  std::thread serving;

  Device() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvara-fuzz-device-XXXXXX";
    if (!mkdtemp(pattern.data())) __builtin_trap();
    rootPath = pattern;
    if (DeviceServer::Listen(MachineRoot(rootPath), driver::kBuildNI.deviceName, &server) != ERROR_SUCCESS)
      __builtin_trap();
    serving = std::thread([this] {
      server->Serve(
          [this](uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out, uint32_t* returned) {
            if (in.size() > kDeviceMaxBuffer || out->size() > kDeviceMaxBuffer) __builtin_trap();
            return driver.Handle(code, in, out, returned, server->CurrentConnection());
          },
          [this](uint64_t connection) { driver.ConnectionClosed(connection); });
    });
  }
  ~Device() {
    server->Stop();
    serving.join();
    server.reset();
    RemoveMachineRootTree(rootPath);
  }
};

Device* gDevice = nullptr;

// Joins the serving thread and removes the private root before the leak check at exit.
void StopTheDevice() {
  delete gDevice;
  gDevice = nullptr;
}

Device& TheDevice() {
  if (!gDevice) {
    gDevice = new Device;
    std::atexit(StopTheDevice);
  }
  return *gDevice;
}

int Connect(const std::filesystem::path& path) {
  sockaddr_un address;
  if (!MakeLocalAddress(path, &address)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes the input while reading the answers (the server blocks on a full socket as a peer
// would), then closes the sending side and reads until the server closes.
std::vector<uint8_t> Exchange(int fd, const uint8_t* data, size_t size) {
  std::vector<uint8_t> answers;
  size_t sent = 0;
  bool sending = true;
  for (;;) {
    if (sending && sent == size) {
      shutdown(fd, SHUT_WR);
      sending = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    // Far above any answer time: a server that stops answering shows as a timeout. libFuzzer's
    // own timer (SIGALRM, every half of -timeout) interrupts the wait now and then.
    int ready = poll(&p, 1, 20000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) __builtin_trap();
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buffer[65536];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        answers.insert(answers.end(), buffer, buffer + n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;  // the server closed
    }
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;  // closed on us
    }
  }
  return answers;
}

// The answers checked against the frames of the input, read on their own here.
void CheckAnswers(const uint8_t* data, size_t size, const std::vector<uint8_t>& answers) {
  size_t in = 0, at = 0;
  while (at < answers.size()) {
    if (size - in < 12) __builtin_trap();  // an answer to no complete request header
    const uint32_t inLength = GetU32(data + in + 4), outLength = GetU32(data + in + 8);
    if (answers.size() - at < 8) __builtin_trap();
    const uint32_t err = GetU32(answers.data() + at), returned = GetU32(answers.data() + at + 4);
    at += 8;
    if (inLength > kDeviceMaxBuffer || outLength > kDeviceMaxBuffer) {
      // Refused before its buffers are read, and the last answer of the connection.
      if (err != kInvalidParameter || returned != 0 || at != answers.size()) __builtin_trap();
      return;
    }
    if (size - in - 12 < inLength) __builtin_trap();  // answered before the input was all there
    if (returned > outLength || (err != ERROR_SUCCESS && returned != 0)) __builtin_trap();
    if (answers.size() - at < returned) __builtin_trap();
    at += returned;
    in += 12 + inLength;
  }
  // Every request that was all there has its answer.
  if (size - in >= 12) {
    const uint32_t inLength = GetU32(data + in + 4), outLength = GetU32(data + in + 8);
    if (inLength > kDeviceMaxBuffer || outLength > kDeviceMaxBuffer || size - in - 12 >= inLength) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Device& device = TheDevice();
  int fd = Connect(device.server->Path());
  if (fd < 0) __builtin_trap();
  const std::vector<uint8_t> answers = Exchange(fd, data, size);
  close(fd);
  CheckAnswers(data, size, answers);
  return 0;
}
