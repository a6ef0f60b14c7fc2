// Driver devices ("\\.\NorvaultNI") as Unix sockets in the machine root's run folder
// (<root>/run/device/<name>). A device request travels in one frame:
//   request  {u32 code, u32 input length, u32 output length, input bytes}
//   answer   {u32 Windows error code, u32 bytes returned, output bytes (bytes returned of them)}
// all little-endian. Lengths are bounded before anything is allocated. The socket is the gate
// to the driver: its file is mode 0600 and the server answers only peers of its own uid
// (SO_PEERCRED); others get ERROR_ACCESS_DENIED and the connection is closed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine_root.h"
#include "platform/win_error.h"

namespace kelvara {

// The largest input or output buffer one request may carry.
inline constexpr uint32_t kDeviceMaxBuffer = 64 * 1024;

std::filesystem::path DeviceSocketPath(const MachineRoot& root, std::string_view deviceName);
// True when a server accepts connections on the device's socket.
bool DeviceAnswers(const MachineRoot& root, std::string_view deviceName);

// An open device handle (CreateFile on the device): one connection, requests one at a time.
class DeviceHandle {
 public:
  // ERROR_FILE_NOT_FOUND when no server listens on the device (the socket is missing or
  // refuses), ERROR_INVALID_NAME for a bad name.
  static WinError Open(const MachineRoot& root, std::string_view deviceName, std::unique_ptr<DeviceHandle>* out);
  ~DeviceHandle();
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  // DeviceIoControl: the driver's error code (ERROR_SUCCESS when it succeeded), the output bytes
  // it returned copied to out and their count in *bytesReturned. ERROR_BROKEN_PIPE when the
  // connection fails, ERROR_INVALID_PARAMETER for a buffer above kDeviceMaxBuffer.
  WinError Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                   uint32_t* bytesReturned);

 private:
  explicit DeviceHandle(int fd) : fd_(fd) {}
  int fd_;
};

// The driver's side: listens on the device socket and hands every request to the handler.
class DeviceServer {
 public:
  // The handler gets the request code, the input bytes and an output buffer already sized to
  // the output length the caller gave; it returns the error code and sets *bytesReturned (at
  // most out->size()). One thread serves every connection, so requests are handled one at a
  // time, in the order they arrive.
  using Handler = std::function<WinError(uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out,
                                         uint32_t* bytesReturned)>;
  // Told when a connection has closed (the peer closed it, died, or broke the frame), with the
  // number that CurrentConnection() gave during its requests.
  using ClosedHandler = std::function<void(uint64_t connection)>;

  // Creates the socket (mode 0600) and listens. ERROR_ALREADY_EXISTS when another server
  // answers on it; a stale socket file is replaced.
  static WinError Listen(const MachineRoot& root, std::string_view deviceName, std::unique_ptr<DeviceServer>* out);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Serves until Stop() is called (from any thread or a signal handler); then closes every
  // connection and removes the socket file.
  void Serve(const Handler& handler, const ClosedHandler& closed = {});
  // The number of the connection whose request the handler is serving (unique while the server
  // runs; 0 outside a request).
  uint64_t CurrentConnection() const { return current_; }
  // Async-signal-safe.
  void Stop();
  const std::filesystem::path& Path() const { return path_; }

 private:
  DeviceServer(std::filesystem::path path, int listenFd, int wakeRead, int wakeWrite)
      : path_(std::move(path)), listenFd_(listenFd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  // False when the connection is to be closed.
  bool ServeRequest(int fd, const Handler& handler);

  std::filesystem::path path_;
  int listenFd_;
  int wakeRead_;
  int wakeWrite_;
  uint64_t current_ = 0;
};

}  // namespace kelvara
