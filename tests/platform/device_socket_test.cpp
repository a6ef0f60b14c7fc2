// Device sockets: frames both ways, bounds, the file mode and the owner check.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "machine_root_fixture.h"
#include "platform/device_socket.h"

namespace kelvara {
namespace {

// Echoes the input reversed for code 1, fails code 2 with ERROR_INVALID_FUNCTION.
WinError TestHandler(uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out, uint32_t* returned) {
  if (code == 2) {
    std::fill(out->begin(), out->end(), 0xAA);
    *returned = static_cast<uint32_t>(out->size());
    return ERROR_INVALID_FUNCTION;
  }
  size_t n = std::min(in.size(), out->size());
  for (size_t i = 0; i < n; ++i) (*out)[i] = in[in.size() - 1 - i];
  *returned = static_cast<uint32_t>(n);
  return ERROR_SUCCESS;
}

class DeviceSocketTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_EQ(DeviceServer::Listen(Machine(), "TestDev", &server_), ERROR_SUCCESS);
    thread_ = std::thread([this] { server_->Serve(TestHandler); });
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
    MachineRootTest::TearDown();
  }
  std::unique_ptr<DeviceServer> server_;
  std::thread thread_;
};

TEST_F(DeviceSocketTest, RequestsTravelBothWays) {
  std::unique_ptr<DeviceHandle> h;
  ASSERT_EQ(DeviceHandle::Open(Machine(), "TestDev", &h), ERROR_SUCCESS);
  uint8_t in[5] = {1, 2, 3, 4, 5};
  uint8_t out[8] = {};
  uint32_t returned = 99;
  ASSERT_EQ(h->Control(1, in, 5, out, 8, &returned), ERROR_SUCCESS);
  EXPECT_EQ(returned, 5u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{5, 4, 3, 2, 1}));
  // The output is bounded by the caller's length.
  ASSERT_EQ(h->Control(1, in, 5, out, 2, &returned), ERROR_SUCCESS);
  EXPECT_EQ(returned, 2u);
  // A failed request returns its code and no bytes.
  std::memset(out, 0, sizeof out);
  EXPECT_EQ(h->Control(2, nullptr, 0, out, 8, &returned), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(out[0], 0);
  // The same handle keeps working after a failure; a second one works beside it.
  std::unique_ptr<DeviceHandle> h2;
  ASSERT_EQ(DeviceHandle::Open(Machine(), "TestDev", &h2), ERROR_SUCCESS);
  EXPECT_EQ(h2->Control(1, in, 1, out, 1, &returned), ERROR_SUCCESS);
  EXPECT_EQ(h->Control(1, in, 1, out, 1, &returned), ERROR_SUCCESS);
  EXPECT_EQ(h->Control(1, in, kDeviceMaxBuffer + 1, out, 1, &returned), ERROR_INVALID_PARAMETER);
}

TEST_F(DeviceSocketTest, OversizedFramesAreRefusedBeforeAllocation) {
  // A raw peer announcing 4 GiB of input gets ERROR_INVALID_PARAMETER and the server lives on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, server_->Path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  uint32_t frame[3] = {1, 0xFFFFFFFF, 4};
  ASSERT_EQ(::send(fd, frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
  uint32_t answer[2] = {};
  ASSERT_EQ(::recv(fd, answer, sizeof answer, MSG_WAITALL), static_cast<ssize_t>(sizeof answer));
  EXPECT_EQ(answer[0], ERROR_INVALID_PARAMETER);
  EXPECT_EQ(answer[1], 0u);
  ::close(fd);
  std::unique_ptr<DeviceHandle> h;
  ASSERT_EQ(DeviceHandle::Open(Machine(), "TestDev", &h), ERROR_SUCCESS);
  uint8_t b = 7, o = 0;
  uint32_t returned = 0;
  EXPECT_EQ(h->Control(1, &b, 1, &o, 1, &returned), ERROR_SUCCESS);
  EXPECT_EQ(o, 7);
}

TEST_F(DeviceSocketTest, TheSocketIsTheOwnersOnly) {
  struct stat st;
  ASSERT_EQ(::stat(server_->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::unique_ptr<DeviceServer> duplicate;
  EXPECT_EQ(DeviceServer::Listen(Machine(), "TestDev", &duplicate), ERROR_ALREADY_EXISTS);
  std::unique_ptr<DeviceHandle> h;
  EXPECT_EQ(DeviceHandle::Open(Machine(), "Absent", &h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeviceHandle::Open(Machine(), "../TestDev", &h), ERROR_INVALID_NAME);

  if (::geteuid() != 0) GTEST_SKIP() << "the check against another uid needs root";
  // Even with the file modes opened up, a peer of another uid is answered with access denied.
  ::chmod(RootPath().c_str(), 0755);
  ::chmod(Machine().RunDir().c_str(), 0755);
  ::chmod(Machine().DeviceSocketDir().c_str(), 0755);
  ::chmod(server_->Path().c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    std::unique_ptr<DeviceHandle> other;
    if (DeviceHandle::Open(Machine(), "TestDev", &other) != ERROR_SUCCESS) _exit(11);
    uint8_t b = 1, o = 0;
    uint32_t returned = 0;
    _exit(other->Control(1, &b, 1, &o, 1, &returned) == ERROR_ACCESS_DENIED ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DeviceSocketTest, AStaleSocketFileIsReplaced) {
  // What a server that died leaves behind: a bound socket file nobody listens on.
  std::filesystem::path path = DeviceSocketPath(Machine(), "Stale");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(DeviceAnswers(Machine(), "Stale"));
  std::unique_ptr<DeviceServer> second;
  EXPECT_EQ(DeviceServer::Listen(Machine(), "Stale", &second), ERROR_SUCCESS);
}

}  // namespace
}  // namespace kelvara
