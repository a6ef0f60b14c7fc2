// Two machine roots, two processes, two network namespaces joined by a veth pair: kelvaractl
// serve lends a secure volume and kelvaractl remote list sees it from the other "PC". Needs
// root and the ip tool; skips otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "remote_test_support.h"

namespace kelvara {
namespace {

using testing::RunProcess;

class RemoteEndToEndTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (geteuid() != 0 || !testing::HaveTool("ip")) GTEST_SKIP() << "needs root and the ip tool for network namespaces";
    const std::string id = std::to_string(getpid() % 100000);
    server_ = "kvs" + id;
    client_ = "kvc" + id;
    const int net = getpid() % 250;
    serverAddress_ = "10.213." + std::to_string(net) + ".1";
    clientAddress_ = "10.213." + std::to_string(net) + ".2";
    if (RunProcess({"ip", "netns", "add", server_}).exitCode != 0) GTEST_SKIP() << "network namespaces unavailable";
    created_ = true;
    ASSERT_EQ(RunProcess({"ip", "netns", "add", client_}).exitCode, 0);
    const std::string a = server_ + "a", b = client_ + "b";
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", a, "netns", server_, "type", "veth", "peer", "name", b, "netns", client_},
             {"ip", "-n", server_, "addr", "add", serverAddress_ + "/30", "dev", a},
             {"ip", "-n", client_, "addr", "add", clientAddress_ + "/30", "dev", b},
             {"ip", "-n", server_, "link", "set", a, "up"},
             {"ip", "-n", client_, "link", "set", b, "up"},
             {"ip", "-n", server_, "link", "set", "lo", "up"},
             {"ip", "-n", client_, "link", "set", "lo", "up"}}) {
      auto r = RunProcess(cmd);
      ASSERT_EQ(r.exitCode, 0) << cmd[0] << " " << cmd[1] << ": " << r.err;
    }
    clientRoot_ = RootPath() / "client-pc";
    std::filesystem::create_directories(clientRoot_);
  }
  void TearDown() override {
    if (serverPid_ > 0) {
      kill(serverPid_, SIGTERM);
      uint32_t code = 0;
      if (WaitForProcess(serverPid_, 5000, &code) == ERROR_WAIT_TIMEOUT) kill(serverPid_, SIGKILL);
    }
    if (created_) {
      RunProcess({"ip", "netns", "del", server_});
      RunProcess({"ip", "netns", "del", client_});
    }
    MachineRootTest::TearDown();
  }
  testing::ProcessResult Kelvaractl(const std::string& netns, const std::filesystem::path& root,
                                    std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv = {"ip", "netns", "exec", netns, testing::BuildPath("src/cli/kelvaractl").string(),
                                     "--root", root.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, input);
  }
  void StartServer() {
    ProcessStart start;
    start.program = "ip";
    start.arguments = {"netns", "exec", server_, testing::BuildPath("src/cli/kelvaractl").string(),
                       "--root", RootPath().string(), "serve", "--foreground"};
    start.hidden = true;
    ASSERT_EQ(StartProcess(start, &serverPid_), ERROR_SUCCESS);
  }
  // remote list, retried while the server is still starting.
  testing::ProcessResult List(const std::string& password) {
    testing::ProcessResult r;
    for (int i = 0; i < 50; ++i) {
      r = Kelvaractl(client_, clientRoot_, {"remote", "list", serverAddress_ + ":20000", "--json", "--password-stdin"},
                     password + "\n");
      if (r.err.find("cannot connect") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
  }

  std::string server_, client_, serverAddress_, clientAddress_;
  std::filesystem::path clientRoot_;
  bool created_ = false;
  pid_t serverPid_ = -1;
};

TEST_F(RemoteEndToEndTest, ServeLendsItsSecureVolumesToAnotherMachine) {
  testing::SecureDisk vol;
  vol.disk = AddVirtualDisk(64 << 20, 512, false);
  vol.partitionLength = 32 << 20;
  ASSERT_TRUE(testing::WriteMbr(vol.disk, {{vol.partitionStart, vol.partitionLength}}, 0x12));
  ASSERT_TRUE(testing::MakeSecureVolume(vol, "over the wire", "volume-pw"));

  // Without a password the server refuses to run at all.
  auto none = Kelvaractl(server_, RootPath(), {"serve", "--foreground"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("--set-password"), std::string::npos) << none.err;

  auto set = Kelvaractl(server_, RootPath(), {"serve", "--set-password", "--password-stdin"}, "srv-pass\nsrv-read\n");
  ASSERT_EQ(set.exitCode, 0) << set.err;
  StartServer();

  auto listed = List("srv-pass");
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"alias\":\"over the wire\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"disk\":" + std::to_string(vol.disk) + ",\"start\":1048576"), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("\"readOnly\":false"), std::string::npos) << listed.out;

  auto readOnly = List("srv-read");
  ASSERT_EQ(readOnly.exitCode, 0) << readOnly.err;
  EXPECT_NE(readOnly.out.find("\"readOnly\":true"), std::string::npos) << readOnly.out;

  auto wrong = List("not-it");
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.err.find("입력하신 비밀번호가 맞지 않습니다"), std::string::npos) << wrong.err;

  // The client remembers the server it reached.
  auto ip = Kelvaractl(client_, clientRoot_, {"reg", "query", "HKLM\\SOFTWARE\\NORVEX\\KELVARA", "/v", "ServerPort"});
  EXPECT_NE(ip.out.find("0x4e20"), std::string::npos) << ip.out;
}

}  // namespace
}  // namespace kelvara
