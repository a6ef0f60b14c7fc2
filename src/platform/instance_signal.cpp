// The running copy's signal socket: one listener thread that takes connections of its own uid,
// reads one short request within a deadline and answers "ok" to "show".
#include "platform/instance_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine_root.h"
#include "platform/object_name.h"
#include "platform/local_socket.h"

namespace kelvara {

namespace {

using Clock = std::chrono::steady_clock;

constexpr WinError kFilenameTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE
constexpr size_t kMaxCaptionLength = 260;
constexpr std::string_view kShowRequest = "show";
constexpr std::string_view kShowAnswer = "ok";
// A peer has this long from its connection to the end of its request.
constexpr auto kRequestDeadline = std::chrono::milliseconds(1000);
// Peers served at the same time; more are turned away until one is done.
constexpr size_t kMaxPeers = 16;

// A folder of this user that nobody else may enter: created 0700 when missing; an existing one
// must be a real folder (not a link) of this user, and is narrowed to 0700.
WinError EnsurePrivateFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return LastWinError();
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return LastWinError();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return LastWinError();
  return ERROR_SUCCESS;
}

// Connects to the socket file; -1 when nothing listens there (or it stays busy past deadline).
int ConnectBefore(const std::filesystem::path& path, Clock::time_point deadline) {
  sockaddr_un addr;
  if (!MakeLocalAddress(path, &addr)) return -1;
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int err = errno;
    ::close(fd);
    // A full backlog refuses a non-blocking connection with EAGAIN: the listener is there.
    if (err != EAGAIN && err != EINTR) return -1;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

struct InstanceSignalListener::State {
  std::filesystem::path path;
  std::function<void()> onShow;
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  dev_t socketDev = 0;
  ino_t socketIno = 0;
  std::thread thread;

  struct Peer {
    int fd;
    std::string request;
    Clock::time_point deadline;
  };

  void Run();
  // False when the peer is done with (answered or dropped).
  bool ReadFrom(Peer& peer);
};

std::filesystem::path InstanceSignalPath(std::string_view caption) {
  return MachineRoot::Current().RunDir() / "window" / EscapeObjectName(caption);
}

WinError InstanceSignalListener::Listen(std::string_view caption, std::function<void()> onShow,
                                        std::unique_ptr<InstanceSignalListener>* out) {
  out->reset();
  if (caption.empty() || caption.size() > kMaxCaptionLength) return ERROR_INVALID_NAME;
  MachineRoot root = MachineRoot::Current();
  std::error_code ec;
  std::filesystem::create_directories(root.Path(), ec);
  if (ec) return WinErrorFromErrno(ec.value());
  if (WinError err = EnsurePrivateFolder(root.RunDir())) return err;
  if (WinError err = EnsurePrivateFolder(root.RunDir() / "window")) return err;

  auto state = std::make_unique<State>();
  state->path = InstanceSignalPath(caption);
  state->onShow = std::move(onShow);
  sockaddr_un addr;
  if (!MakeLocalAddress(state->path, &addr)) return kFilenameTooLong;

  // Two processes that both find the socket stale must not replace each other's: the check, the
  // removal and the bind happen under a lock file beside the socket.
  std::filesystem::path lockPath = state->path;
  lockPath += ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return LastWinError();
  while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  auto fail = [&](WinError err) {
    ::close(lockFd);
    return err;
  };

  struct stat st;
  if (::lstat(state->path.c_str(), &st) == 0) {
    int probe = ConnectBefore(state->path, Clock::now() + std::chrono::milliseconds(200));
    if (probe >= 0) {
      ::close(probe);
      return fail(ERROR_ALREADY_EXISTS);
    }
    // Nothing answers: the socket of a process that is gone. Anything else under the name stays.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return fail(ERROR_FILE_EXISTS);
    if (::unlink(state->path.c_str()) != 0 && errno != ENOENT) return fail(LastWinError());
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(LastWinError());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    WinError err = errno == EADDRINUSE ? ERROR_ALREADY_EXISTS : LastWinError();
    ::close(fd);
    return fail(err);
  }
  // Nobody can connect before listen(), so the mode is right before the first peer comes.
  if (::chmod(state->path.c_str(), 0600) != 0 || ::lstat(state->path.c_str(), &st) != 0 || ::listen(fd, 8) != 0) {
    WinError err = LastWinError();
    ::close(fd);
    ::unlink(state->path.c_str());
    return fail(err);
  }
  ::close(lockFd);
  state->socketDev = st.st_dev;
  state->socketIno = st.st_ino;
  state->listenFd = fd;

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    WinError err = LastWinError();
    ::close(fd);
    ::unlink(state->path.c_str());
    return err;
  }
  state->wakeRead = wake[0];
  state->wakeWrite = wake[1];
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->Run(); });
  out->reset(new InstanceSignalListener(std::move(state)));
  return ERROR_SUCCESS;
}

InstanceSignalListener::InstanceSignalListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

InstanceSignalListener::~InstanceSignalListener() {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->wakeWrite, &c, 1);
  if (state_->thread.joinable()) state_->thread.join();
  ::close(state_->listenFd);
  ::close(state_->wakeRead);
  ::close(state_->wakeWrite);
  // Only our own socket: a later listener may have replaced it meanwhile.
  struct stat st;
  if (::lstat(state_->path.c_str(), &st) == 0 && st.st_dev == state_->socketDev && st.st_ino == state_->socketIno)
    ::unlink(state_->path.c_str());
}

const std::filesystem::path& InstanceSignalListener::SocketPath() const { return state_->path; }

bool InstanceSignalListener::State::ReadFrom(Peer& peer) {
  char chunk[64];
  while (true) {
    ssize_t n = ::recv(peer.fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) break;  // the peer has said all it will say
    peer.request.append(chunk, static_cast<size_t>(n));
    // Longer than the one request there is: it can only be dropped.
    if (peer.request.size() > kShowRequest.size()) return false;
  }
  if (peer.request != kShowRequest) return false;
  if (onShow) onShow();
  [[maybe_unused]] ssize_t sent = ::send(peer.fd, kShowAnswer.data(), kShowAnswer.size(), MSG_NOSIGNAL);
  return false;
}

void InstanceSignalListener::State::Run() {
  std::vector<Peer> peers;
  while (true) {
    std::vector<pollfd> fds;
    fds.push_back({wakeRead, POLLIN, 0});
    fds.push_back({listenFd, static_cast<short>(peers.size() < kMaxPeers ? POLLIN : 0), 0});
    int timeout = -1;
    for (const Peer& p : peers) {
      fds.push_back({p.fd, POLLIN, 0});
      int left = MillisecondsUntil(p.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && fds[0].revents) break;

    std::vector<Peer> keep;
    auto now = Clock::now();
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& p = peers[i];
      bool open = true;
      if (r > 0 && fds[i + 2].revents) open = ReadFrom(p);
      if (open && now >= p.deadline) open = false;  // too slow: dropped
      if (open) {
        keep.push_back(std::move(p));
      } else {
        ::close(p.fd);
      }
    }
    peers = std::move(keep);

    if (r > 0 && (fds[1].revents & POLLIN)) {
      while (peers.size() < kMaxPeers) {
        int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        if (!PeerHasOurUid(c)) {
          ::close(c);  // another user's process is not heard at all
          continue;
        }
        peers.push_back({c, {}, Clock::now() + kRequestDeadline});
      }
    }
  }
  for (Peer& p : peers) ::close(p.fd);
}

bool SignalRunningInstance(std::string_view caption, unsigned timeoutMs) {
  if (caption.empty() || caption.size() > kMaxCaptionLength) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int fd = ConnectBefore(InstanceSignalPath(caption), deadline);
  if (fd < 0) return false;
  // The answer counts only from a listener of our own uid.
  bool answered = false;
  if (PeerHasOurUid(fd) &&
      ::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kShowRequest.size()) &&
      ::shutdown(fd, SHUT_WR) == 0) {
    std::string answer;
    while (answer.size() <= kShowAnswer.size()) {
      pollfd pfd{fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, MillisecondsUntil(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      char chunk[8];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        answered = answer == kShowAnswer;
        break;
      }
      answer.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace kelvara
