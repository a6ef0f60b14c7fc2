// The running copy's signal socket: "show" is answered, everything else (other requests, slow or
// over-long peers, another uid) is dropped; a stale socket is replaced, a live one is not.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "machine_root_fixture.h"
#include "platform/instance_signal.h"
#include "platform/named_mutex.h"

namespace kelvara {
namespace {

constexpr char kCaption[] = "Kelvara : Vantoria";

int ConnectRaw(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the listener sends before it closes the connection (or waitMs passes).
std::string ReadAnswer(int fd, int waitMs) {
  std::string answer;
  while (true) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, waitMs) <= 0) return answer + "<no close>";
    char chunk[64];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return answer;
    answer.append(chunk, static_cast<size_t>(n));
  }
}

class InstanceSignalTest : public testing::MachineRootTest {
 protected:
  void StartListening() {
    ASSERT_EQ(InstanceSignalListener::Listen(kCaption, [this] { ++shows_; }, &listener_), ERROR_SUCCESS);
  }
  std::atomic<int> shows_{0};
  std::unique_ptr<InstanceSignalListener> listener_;
};

TEST_F(InstanceSignalTest, ShowIsAnsweredOnAPrivateSocket) {
  StartListening();
  std::filesystem::path path = InstanceSignalPath(kCaption);
  EXPECT_EQ(path, RootPath() / "run/window/Kelvara%20%3A%20Vantoria");
  EXPECT_EQ(listener_->SocketPath(), path);
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_TRUE(SignalRunningInstance(kCaption));
  EXPECT_TRUE(SignalRunningInstance(kCaption));
  EXPECT_EQ(shows_.load(), 2);
  // The mutex and the window live side by side under one escaping of their names.
  EXPECT_EQ(NamedMutex::LockFilePath("Global\\A b").filename(), "Global%5CA%20b.lock");

  listener_.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_FALSE(SignalRunningInstance(kCaption, 300));
}

TEST_F(InstanceSignalTest, NobodyListeningIsNoAnswer) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SignalRunningInstance(kCaption));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(SignalRunningInstance(""));
}

TEST_F(InstanceSignalTest, ALiveListenerIsKeptAndAStaleSocketReplaced) {
  StartListening();
  std::unique_ptr<InstanceSignalListener> second;
  EXPECT_EQ(InstanceSignalListener::Listen(kCaption, [] {}, &second), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(SignalRunningInstance(kCaption));
  EXPECT_EQ(shows_.load(), 1);
  listener_.reset();

  // The socket file of a process that died without removing it: bound, never listened on.
  std::filesystem::path path = InstanceSignalPath(kCaption);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(dead);
  ASSERT_TRUE(std::filesystem::is_socket(path));
  StartListening();
  EXPECT_TRUE(SignalRunningInstance(kCaption));
  EXPECT_EQ(shows_.load(), 2);
  listener_.reset();

  // Something that is not a socket under the name is left alone.
  { std::ofstream(path) << "x"; }
  std::unique_ptr<InstanceSignalListener> third;
  EXPECT_EQ(InstanceSignalListener::Listen(kCaption, [] {}, &third), ERROR_FILE_EXISTS);
  EXPECT_EQ(testing::ReadTextFile(path), "x");
}

TEST_F(InstanceSignalTest, AnythingButShowIsDropped) {
  StartListening();
  struct Case {
    const char* name;
    std::string request;
    bool finish;  // the peer closes its side after the request
  };
  const Case cases[] = {
      {"empty", "", true},
      {"upper case", "SHOW", true},
      {"short", "sho", true},
      {"trailing newline", "show\n", true},
      {"longer", "showshow", true},
      {"over-long", std::string(4096, 's'), true},
      {"binary", std::string("show\0", 5), true},
      {"never finished", "show", false},  // a slow peer: the deadline drops it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectRaw(InstanceSignalPath(kCaption).string());
    ASSERT_GE(fd, 0);
    if (!c.request.empty()) ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    if (c.finish) ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadAnswer(fd, 3000), "");  // closed without an answer
    ::close(fd);
  }
  EXPECT_EQ(shows_.load(), 0);
  EXPECT_TRUE(SignalRunningInstance(kCaption));
  EXPECT_EQ(shows_.load(), 1);
}

TEST_F(InstanceSignalTest, ASlowPeerDoesNotHoldUpOthers) {
  StartListening();
  int slow = ConnectRaw(InstanceSignalPath(kCaption).string());
  ASSERT_GE(slow, 0);
  ::send(slow, "sh", 2, MSG_NOSIGNAL);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SignalRunningInstance(kCaption));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // The slow one is dropped at its deadline, well before the test's own wait ends.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAnswer(slow, 5000), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  ::close(slow);
  EXPECT_EQ(shows_.load(), 1);
}

TEST_F(InstanceSignalTest, AnotherUidIsNotHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another uid";
  StartListening();
  // Open the way for the other user so that only the listener's own check stands between it and
  // the window: search permission on the folders, write permission on the socket.
  // Only the search bits are added; every other bit stays (the sticky, world-writable /tmp above
  // the test's root must stay as it is).
  for (std::filesystem::path p = InstanceSignalPath(kCaption).parent_path(); p != "/"; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0011) != 0011) ::chmod(p.c_str(), (st.st_mode & 07777) | 0011);
  }
  ::chmod(InstanceSignalPath(kCaption).c_str(), 0666);

  // Everything the child needs is made before the fork: it only makes system calls.
  const std::string path = InstanceSignalPath(kCaption).string();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    int fd = ConnectRaw(path);
    if (fd < 0) _exit(11);  // the way was not open: the test would prove nothing
    ::send(fd, "show", 4, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 3000) <= 0) _exit(13);  // not even closed
    char answer[8];
    _exit(::recv(fd, answer, sizeof answer, 0) <= 0 ? 0 : 12);  // closed (or reset) unanswered
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(shows_.load(), 0);
  // The owner is still heard.
  EXPECT_TRUE(SignalRunningInstance(kCaption));
  EXPECT_EQ(shows_.load(), 1);
}

}  // namespace
}  // namespace kelvara
