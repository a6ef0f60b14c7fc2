// Sockets, timers and the worker loop of a remote connection (see remote_connection.h). The
// Windows original waits on a network event and a stop event; here the socket and an eventfd
// are polled together, so every wait (connect, receive, send, the worker's slice) ends at once
// when Stop is asked for.
#include "remote/remote_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tick.h"

namespace kelvara {
namespace {

uint32_t Elapsed(uint32_t since) { return TickCount() - since; }

}  // namespace

void RemoteNoticeQueue::PostRemote(RemoteNotice notice) {
  {
    std::lock_guard lock(mutex_);
    notices_.push_back(std::move(notice));
  }
  cv_.notify_all();
}

std::optional<RemoteNotice> RemoteNoticeQueue::Wait(uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !notices_.empty(); })) return {};
  RemoteNotice notice = std::move(notices_.front());
  notices_.pop_front();
  return notice;
}

RemoteConnection::RemoteConnection(RemoteWindow* owner, uint32_t notifyMessage, const RemoteTimers& timers)
    : owner_(owner), notifyMessage_(notifyMessage), timers_(timers) {
  stopEvent_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RemoteConnection::~RemoteConnection() {
  StopAndJoin();
  std::lock_guard lock(sendMutex_);
  CloseSocketLocked();
  if (stopEvent_ >= 0) close(stopEvent_);
}

bool RemoteConnection::StopRequested() const {
  pollfd fd{stopEvent_, POLLIN, 0};
  return poll(&fd, 1, 0) > 0;
}

void RemoteConnection::CloseSocketLocked() {
  if (socket_ >= 0) {
    close(socket_);
    socket_ = -1;
  }
}

bool RemoteConnection::WaitFor(short events, uint32_t timeoutMs, bool* stopped) {
  pollfd fds[2] = {{socket_, events, 0}, {stopEvent_, POLLIN, 0}};
  *stopped = false;
  for (;;) {
    int n = poll(fds, 2, static_cast<int>(timeoutMs));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (fds[1].revents) {
      *stopped = true;
      return false;
    }
    return true;
  }
}

bool RemoteConnection::Connect(const std::string& address, uint16_t port, int attempts, uint32_t waitMs,
                               bool startThread) {
  uint32_t target = 0;
  if (!ParseDottedAddress(address, &target) || stopEvent_ < 0) return false;
  uint64_t drain;
  while (read(stopEvent_, &drain, sizeof drain) > 0) {
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = target;
  bool connected = false;
  for (int attempt = 0; attempt < attempts && !connected; ++attempt) {
    {
      std::lock_guard lock(sendMutex_);
      CloseSocketLocked();
      socket_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (socket_ < 0) return false;
    }
    bool stopped = false;
    if (connect(socket_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS && WaitFor(POLLOUT, waitMs, &stopped)) {
      int error = 0;
      socklen_t len = sizeof error;
      connected = getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    // A timeout or a refusal goes on to the next attempt at once: a peer that refuses is not
    // there, and the caller hears so without waiting out the attempt's time.
    if (connected || stopped || StopRequested()) break;
  }
  if (!connected) {
    std::lock_guard lock(sendMutex_);
    CloseSocketLocked();
    return false;
  }
  peerAddress_ = target;
  peerPort_ = port;
  peerText_ = DottedAddress(target);
  if (startThread) StartWorker();
  return true;
}

bool RemoteConnection::Attach(int acceptedSocket, const sockaddr_in& peer) {
  if (acceptedSocket < 0) return false;
  int flags = fcntl(acceptedSocket, F_GETFL);
  if (stopEvent_ < 0 || flags < 0 || fcntl(acceptedSocket, F_SETFL, flags | O_NONBLOCK) < 0) {
    close(acceptedSocket);
    return false;
  }
  {
    std::lock_guard lock(sendMutex_);
    CloseSocketLocked();
    socket_ = acceptedSocket;
  }
  peerAddress_ = peer.sin_addr.s_addr;
  peerPort_ = ntohs(peer.sin_port);
  peerText_ = DottedAddress(peerAddress_);
  StartWorker();
  return true;
}

void RemoteConnection::StartWorker() {
  running_ = true;
  worker_ = std::thread([this] { WorkerMain(); });
}

bool RemoteConnection::Send(const void* data, size_t length) {
  std::lock_guard lock(sendMutex_);
  if (socket_ < 0) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  uint32_t stalledSince = TickCount();
  while (done < length) {
    ssize_t n = send(socket_, p + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      stalledSince = TickCount();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      uint32_t spent = Elapsed(stalledSince);
      if (spent >= timers_.sendStallLimitMs) return false;
      bool stopped = false;
      if (!WaitFor(POLLOUT, timers_.sendStallLimitMs - spent, &stopped) && stopped) return false;
      continue;
    }
    return false;
  }
  lastSend_ = TickCount();
  return true;
}

bool RemoteConnection::SendMessage(RemoteMessage type, const void* payload, uint32_t length) {
  auto frame = MakeRemoteFrame(type, payload, length);
  return Send(frame.data(), frame.size());
}

bool RemoteConnection::ReceiveExact(void* buffer, size_t n) { return ReceiveExactWithin(buffer, n, timers_.receiveLimitMs); }

bool RemoteConnection::ReceiveExactWithin(void* buffer, size_t n, uint32_t limitMs) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  const uint32_t started = TickCount();
  while (done < n) {
    ssize_t got = recv(socket_, p + done, n - done, MSG_DONTWAIT);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return false;  // the peer closed
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    uint32_t limit = std::min(limitMs, timers_.receiveLimitMs);
    if (handshakeClock_) {
      uint32_t spent = Elapsed(handshakeStart_);
      if (spent >= timers_.handshakeLimitMs) return false;
      limit = std::min(limit, timers_.handshakeLimitMs - spent);
    }
    uint32_t spent = Elapsed(started);
    if (spent > limit) return false;
    bool stopped = false;
    if (!WaitFor(POLLIN, limit - spent + 1, &stopped) && stopped) return false;
  }
  lastReceive_ = TickCount();
  return true;
}

bool RemoteConnection::Discard(size_t n) {
  uint8_t scratch[4096];
  while (n) {
    size_t step = std::min(n, sizeof scratch);
    if (!ReceiveExact(scratch, step)) return false;
    n -= step;
  }
  return true;
}

bool RemoteConnection::ReceiveHeader(FrameHeaderWire* header) { return ReceiveExact(header, sizeof *header); }

void RemoteConnection::TouchSend() { lastSend_ = TickCount(); }

void RemoteConnection::StartHandshakeClock() {
  handshakeStart_ = TickCount();
  handshakeClock_ = true;
}
void RemoteConnection::EndHandshakeClock() { handshakeClock_ = false; }

bool RemoteConnection::OnKeepAliveDue() { return SendMessage(RemoteMessage::KeepAlive); }

void RemoteConnection::Post(uint32_t message, uint32_t code, std::vector<uint8_t> buffer) {
  if (!owner_) return;
  RemoteNotice notice;
  notice.message = message;
  notice.code = code;
  notice.connection = this;
  notice.buffer = std::move(buffer);
  owner_->PostRemote(std::move(notice));
}

void RemoteConnection::WorkerMain() {
  lastSend_ = TickCount();
  lastReceive_ = TickCount();
  int one = 1;
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  StartHandshakeClock();
  const bool ok = OnConnected();
  EndHandshakeClock();
  handshakeOk_ = ok;
  bool stopped = false;
  if (ok) {
    Post(notifyMessage_, kConnectionReady);
    for (;;) {
      pollfd fds[2] = {{socket_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
      int n = poll(fds, 2, static_cast<int>(timers_.waitSliceMs));
      if (n < 0 && errno != EINTR) break;
      if (n > 0) {
        if (fds[1].revents) {
          stopped = true;
          break;
        }
        if (fds[0].revents & POLLIN) {
          if (!OnDataReadable()) break;
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
          break;
        }
      }
      if (Elapsed(lastReceive_) >= timers_.idleLimitMs) break;
      if (Elapsed(lastSend_) >= timers_.keepAliveMs && !OnKeepAliveDue()) break;
    }
  }
  OnLoopEnded();
  if (StopRequested()) stopped = true;
  stopped_ = stopped;
  {
    std::lock_guard lock(sendMutex_);
    running_ = false;
    OnConnectionEnded();
    // Input left unread (the rest of a refused message) would make the close a reset, and a
    // reset throws away the answers the peer has not read yet: it is taken off first.
    uint8_t scratch[4096];
    for (size_t taken = 0; socket_ >= 0 && taken < (1u << 20);) {
      const ssize_t n = recv(socket_, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n <= 0) break;
      taken += static_cast<size_t>(n);
    }
    CloseSocketLocked();
  }
  if (!stopped) Post(notifyMessage_, ok ? kConnectionClosed : kConnectionFailed);
}

void RemoteConnection::Stop() {
  // Also ends a connect in progress on another thread.
  if (stopEvent_ >= 0) {
    uint64_t one = 1;
    while (write(stopEvent_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void RemoteConnection::StopAndJoin() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
    Stop();
  }
}

}  // namespace kelvara
