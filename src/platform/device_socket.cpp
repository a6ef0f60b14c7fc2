// Device sockets: the frame codec on both ends and the single-threaded server loop.
#include "platform/device_socket.h"
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kelvara {

namespace {

constexpr uint32_t kFilenameTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE
// A peer that starts a frame must finish it within this time.
constexpr int kFrameTimeoutMs = 5000;
// A peer beyond this number is answered with ERROR_BUSY and closed; see Serve.
constexpr size_t kMaxConnections = 64;

// Lowest byte first, whatever the byte order of the host: 206 becomes CE 00 00 00. Both ends use
// this pair for every number in a frame.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  // The top byte is widened to unsigned before its shift; as a plain int, a value of 0x80 or more
  // would reach the sign bit.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The name becomes one component of a path, so a slash is refused, and so are the two names that
// mean folders. Callers check it before they build the path.
bool ValidDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  return name != "." && name != "..";
}

// Whole transfers; false on end of stream, error or (with a deadline) timeout.
bool SendAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// A negative timeoutMs waits without limit; 0 takes only what has already arrived. After a false,
// part of data may have been written.
bool ReceiveAll(int fd, void* data, size_t length, int timeoutMs) {
  auto* p = static_cast<uint8_t*>(data);
  while (length) {
    if (timeoutMs >= 0) {
      pollfd pfd{fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    ssize_t n = ::recv(fd, p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// On success the caller owns the descriptor; on failure *out is left as it was.
bool ConnectTo(const std::filesystem::path& path, int* out) {
  sockaddr_un addr;
  if (!MakeLocalAddress(path, &addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  *out = fd;
  return true;
}

}  // namespace

std::filesystem::path DeviceSocketPath(const MachineRoot& root, std::string_view deviceName) {
  return root.DeviceSocketDir() / std::string(deviceName);
}

// Connecting is the whole test and no request is sent. A socket file whose server died refuses the
// connection. A live server sees a connection that ends at once, which it numbers and reports as
// closed like others.
bool DeviceAnswers(const MachineRoot& root, std::string_view deviceName) {
  if (!ValidDeviceName(deviceName)) return false;
  int fd = -1;
  if (!ConnectTo(DeviceSocketPath(root, deviceName), &fd)) return false;
  ::close(fd);
  return true;
}

// ---- client ----

WinError DeviceHandle::Open(const MachineRoot& root, std::string_view deviceName, std::unique_ptr<DeviceHandle>* out) {
  if (!ValidDeviceName(deviceName)) return ERROR_INVALID_NAME;
  int fd = -1;
  if (!ConnectTo(DeviceSocketPath(root, deviceName), &fd)) return ERROR_FILE_NOT_FOUND;
  out->reset(new DeviceHandle(fd));
  return ERROR_SUCCESS;
}

DeviceHandle::~DeviceHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Sends code, inLength and outLength as 12 bytes, then the input, and reads back 8 bytes, the
// result and the returned length, then that much output. With 4 bytes in, 16 bytes go out. Answers
// carry no request number, so a handle can have only one call under way at a time.
WinError DeviceHandle::Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                               uint32_t* bytesReturned) {
  if (bytesReturned) *bytesReturned = 0;
  if (inLength > kDeviceMaxBuffer || outLength > kDeviceMaxBuffer) return ERROR_INVALID_PARAMETER;
  if ((inLength && !in) || (outLength && !out)) return ERROR_INVALID_PARAMETER;
  uint8_t header[12];
  PutU32(header, code);
  PutU32(header + 4, inLength);
  PutU32(header + 8, outLength);
  bool sent = SendAll(fd_, header, sizeof header) && (!inLength || SendAll(fd_, in, inLength));
  // A server that refuses the peer answers at once and closes: its answer is still readable.
  uint8_t answer[8];
  // After a complete request the wait has no limit, as the handler may take long. If sending
  // failed, only an answer that is already there is taken.
  if (!ReceiveAll(fd_, answer, sizeof answer, sent ? -1 : 0)) return ERROR_BROKEN_PIPE;
  // A success cannot be the answer to a request that was not sent whole, so it counts as a broken
  // connection.
  if (!sent) return GetU32(answer) != ERROR_SUCCESS ? GetU32(answer) : ERROR_BROKEN_PIPE;
  WinError err = GetU32(answer);
  uint32_t returned = GetU32(answer + 4);
  if (returned > outLength) return ERROR_BROKEN_PIPE;  // a server that breaks the frame
  if (returned && !ReceiveAll(fd_, out, returned, -1)) return ERROR_BROKEN_PIPE;
  if (bytesReturned) *bytesReturned = returned;
  return err;
}

// ---- server ----

WinError DeviceServer::Listen(const MachineRoot& root, std::string_view deviceName, std::unique_ptr<DeviceServer>* out) {
  if (!ValidDeviceName(deviceName)) return ERROR_INVALID_NAME;
  std::error_code ec;
  std::filesystem::create_directories(root.DeviceSocketDir(), ec);
  if (ec) return WinErrorFromErrno(ec.value());
  ::chmod(root.DeviceSocketDir().c_str(), 0700);
  std::filesystem::path path = DeviceSocketPath(root, deviceName);
  sockaddr_un addr;
  if (!MakeLocalAddress(path, &addr)) return kFilenameTooLong;

  // Asked before the unlink below, which would otherwise take the socket file away from a server
  // that is still running.
  if (DeviceAnswers(root, deviceName)) return ERROR_ALREADY_EXISTS;
  ::unlink(path.c_str());  // a stale socket of a server that died

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LastWinError();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The path was just cleared, so EADDRINUSE means that another server bound it in between.
    WinError err = errno == EADDRINUSE ? ERROR_ALREADY_EXISTS : LastWinError();
    ::close(fd);
    return err;
  }
  // Nobody can connect before listen(), so the mode is right before the first peer comes.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    WinError err = LastWinError();
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  int wake[2];
  // Non-blocking, so that the write in Stop returns even when the pipe is full.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    WinError err = LastWinError();
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  // From here the server owns the listening socket, its file and both ends of the pipe.
  out->reset(new DeviceServer(path, fd, wake[0], wake[1]));
  return ERROR_SUCCESS;
}

DeviceServer::~DeviceServer() {
  // Serve sets listenFd_ to -1 once it has removed the socket file. Unlinking again here could
  // remove the file of a newer server with the same name.
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

// The byte is never read, so the pipe stays readable: a Stop before Serve makes Serve return at
// its first poll, and repeated calls change nothing. A request being handled is finished first.
void DeviceServer::Stop() {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &c, 1);
}

// Handles one frame; false tells Serve to close the connection.
bool DeviceServer::ServeRequest(int fd, const Handler& handler) {
  uint8_t header[12];
  if (!ReceiveAll(fd, header, sizeof header, kFrameTimeoutMs)) return false;
  uint32_t code = GetU32(header);
  uint32_t inLength = GetU32(header + 4);
  uint32_t outLength = GetU32(header + 8);
  uint8_t answer[8];
  // Checked before the buffers are made, so a peer cannot have more than the limit allocated.
  if (inLength > kDeviceMaxBuffer || outLength > kDeviceMaxBuffer) {
    // The rest of the frame cannot be trusted to be skipped: answer and close.
    PutU32(answer, ERROR_INVALID_PARAMETER);
    PutU32(answer + 4, 0);
    SendAll(fd, answer, sizeof answer);
    return false;
  }
  std::vector<uint8_t> in(inLength);
  if (inLength && !ReceiveAll(fd, in.data(), inLength, kFrameTimeoutMs)) return false;
  std::vector<uint8_t> out(outLength, 0);
  uint32_t returned = 0;
  // The handler gets outLength zeroed bytes and sets how many of them count. It must not make out
  // shorter than that, as they are sent from it below. Other connections wait while it runs.
  WinError err = handler(code, in, &out, &returned);
  // With an outLength of 16 and a handler that reports 20, 16 are sent; the client takes a larger
  // number for a broken frame. A failed request carries no output.
  if (returned > outLength) returned = outLength;
  if (err != ERROR_SUCCESS) returned = 0;
  PutU32(answer, err);
  PutU32(answer + 4, returned);
  if (!SendAll(fd, answer, sizeof answer)) return false;
  if (returned && !SendAll(fd, out.data(), returned)) return false;
  // Buffers may have carried key material.
  if (!in.empty()) explicit_bzero(in.data(), in.size());
  if (!out.empty()) explicit_bzero(out.data(), out.size());
  return true;
}

void DeviceServer::Serve(const Handler& handler, const ClosedHandler& closed) {
  struct Connection {
    int fd;
    uint64_t number;
  };
  std::vector<Connection> connections;
  // Numbers start at 1 and are not reused within a Serve. In current_, 0 means that no request is
  // being handled.
  uint64_t lastNumber = 0;
  auto close = [&](const Connection& c) {
    ::close(c.fd);
    if (closed) closed(c.number);
  };
  while (true) {
    std::vector<pollfd> fds;
    fds.push_back({wakeRead_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (const Connection& c : connections) fds.push_back({c.fd, POLLIN, 0});
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    std::vector<Connection> keep;
    // Entry i of fds belongs to connection i - 2, after the pipe and the listening socket. This
    // holds because connections is changed only after the loop. Each connection gets one request
    // per turn; a further one already sent makes the next poll return at once.
    for (size_t i = 2; i < fds.size(); ++i) {
      const Connection& c = connections[i - 2];
      bool served = false;
      if (fds[i].revents & POLLIN) {
        current_ = c.number;
        served = ServeRequest(c.fd, handler);
        current_ = 0;
      }
      // Kept when nothing happened or its request was served. An event without POLLIN, such as an
      // error, closes it.
      if (!fds[i].revents || served) keep.push_back(c);
      else close(c);
    }
    connections.swap(keep);
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // Refused peers are answered without reading their request, which is the early answer
        // Control looks for. They get no number, and closed is not called for them.
        if (!PeerHasOurUid(c) || connections.size() >= kMaxConnections) {
          uint8_t answer[8];
          PutU32(answer, PeerHasOurUid(c) ? ERROR_BUSY : ERROR_ACCESS_DENIED);
          PutU32(answer + 4, 0);
          SendAll(c, answer, sizeof answer);
          ::close(c);
        } else {
          connections.push_back({c, ++lastNumber});
        }
      }
    }
  }
  // The closed handler also hears of the connections that were still open, so it can release what
  // it keeps by number.
  for (const Connection& c : connections) close(c);
  ::close(listenFd_);
  ::unlink(path_.c_str());
  listenFd_ = -1;
}

}  // namespace kelvara
