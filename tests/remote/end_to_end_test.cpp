// Two machine roots, two processes, two network namespaces joined by a veth pair: kelvaractl
// serve lends a secure volume from one "PC" and the other lists it, logs in to it with its own
// driver and writes files that then open on the lending PC. Every command of a PC runs with
// nsenter --net, which enters only that PC's network namespace: the client's driver makes its
// FUSE mounts in the test's own mount namespace, so the test sees the files it writes there.
// Needs root, the ip and nsenter tools; skips otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/fuse_block_file.h"
#include "platform/process.h"
#include "remote_test_support.h"

extern char** environ;

namespace kelvara {
namespace {

using testing::RunProcess;

// Starts a kelvaractl serve --foreground command line and waits (bounded) until it reports that
// it listens on the port. Its output stays open in *out: the server reports its end there too.
::testing::AssertionResult SpawnServer(std::vector<std::string> argv, uint16_t port, pid_t* pid, int* out) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "no pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawnp(pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  *out = pipeFds[0];
  if (rc != 0) return ::testing::AssertionFailure() << "cannot start " << argv[0];
  std::string seen;
  const std::string ready = "listening on port " + std::to_string(port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.find(ready) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{*out, POLLIN, 0};
    char buffer[256];
    ssize_t n = 0;
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
        (n = read(*out, buffer, sizeof buffer)) <= 0)
      return ::testing::AssertionFailure() << "the server did not start: " << seen;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return ::testing::AssertionSuccess();
}

// SIGTERM, then the server must end by itself, with exit status 0, within a few seconds.
void EndServer(pid_t* pid, int* out) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  pid_t done = 0;
  while ((done = waitpid(*pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    poll(nullptr, 0, 20);
  if (done == 0) {
    kill(*pid, SIGKILL);
    waitpid(*pid, &status, 0);
    ADD_FAILURE() << "the server did not end on SIGTERM";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server exit status " << status;
  }
  *pid = -1;
  close(*out);
  *out = -1;
}

class RemoteEndToEndTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (geteuid() != 0 || !testing::HaveTool("ip") || !testing::HaveTool("nsenter"))
      GTEST_SKIP() << "needs root and the ip and nsenter tools for network namespaces";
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
    StopServer();
    for (const auto& root : driversStarted_) {
      RunProcess(Command("", root, {"dismount", "--all"}));
      RunProcess(Command("", root, {"driver", "stop"}));
    }
    if (created_) {
      RunProcess({"ip", "netns", "del", server_});
      RunProcess({"ip", "netns", "del", client_});
    }
    MachineRootTest::TearDown();
  }

  // kelvaractl on a machine root, inside a network namespace when one is named.
  static std::vector<std::string> Command(const std::string& netns, const std::filesystem::path& root,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"nsenter", "--net=/run/netns/" + netns};
    argv.insert(argv.end(), {testing::BuildPath("src/cli/kelvaractl").string(), "--root", root.string()});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  testing::ProcessResult Kelvaractl(const std::string& netns, const std::filesystem::path& root,
                                    const std::vector<std::string>& args, const std::string& input = "") {
    return RunProcess(Command(netns, root, args), input);
  }

  // kelvaractl serve --foreground in the server's namespace; returns once it listens.
  void StartServer() {
    ASSERT_TRUE(SpawnServer(Command(server_, RootPath(), {"serve", "--foreground"}), 20000, &serverPid_, &serverOut_));
  }
  void StopServer() { EndServer(&serverPid_, &serverOut_); }
  testing::ProcessResult List(const std::string& password) {
    return Kelvaractl(client_, clientRoot_,
                      {"remote", "list", serverAddress_ + ":20000", "--json", "--password-stdin"}, password + "\n");
  }
  // Both drivers (and their libraries) from the build, started in the root's namespace.
  bool StartDriver(const std::string& netns, const std::filesystem::path& root) {
    const auto package = RootPath() / "package";
    std::filesystem::create_directories(package);
    for (const char* f : {"src/driver/NorvaultNI.sys", "src/driver/Norvault.sys", "src/driverctl/library/NorvaultNI.dll",
                          "src/driverctl/library/Norvault.dll"}) {
      const auto to = package / std::filesystem::path(f).filename();
      if (!std::filesystem::exists(to)) std::filesystem::copy_file(testing::BuildPath(f), to);
    }
    auto r = Kelvaractl(netns, root, {"driver", "start", "--from", package.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (r.exitCode == 0) driversStarted_.push_back(root);
    return r.exitCode == 0;
  }

  std::string server_, client_, serverAddress_, clientAddress_;
  std::filesystem::path clientRoot_;
  std::vector<std::filesystem::path> driversStarted_;
  bool created_ = false;
  pid_t serverPid_ = -1;
  int serverOut_ = -1;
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
  // --json: the failure is JSON on standard output as well.
  EXPECT_NE(wrong.out.find("{\"error\":\"wrong server password: 입력하신 비밀번호가 맞지 않습니다."), std::string::npos)
      << wrong.out;

  // The client remembers the server it reached.
  auto ip = Kelvaractl(client_, clientRoot_, {"reg", "query", "HKLM\\SOFTWARE\\NORVEX\\KELVARA", "/v", "ServerPort"});
  EXPECT_NE(ip.out.find("0x4e20"), std::string::npos) << ip.out;
}

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole use: the lending PC makes a secure volume with its own tool, serves it; the other
// PC logs in with its own driver, writes, logs out; the files open on the lending PC after a
// local login, its disk holds none of their plaintext, and the file system is consistent.
TEST_F(RemoteEndToEndTest, FilesWrittenOnTheClientOpenOnTheServerAfterALocalLogin) {
  std::string why;
  if (!FuseAvailable(&why)) GTEST_SKIP() << "FUSE is not usable here: " << why;
  // A secure volume with its encrypted FAT in a partition of type 0x12 on the lending PC.
  const uint32_t disk = AddVirtualDisk(64 << 20, 512, false);
  const std::string n = std::to_string(disk);
  ASSERT_TRUE(testing::WriteMbr(disk, {{1 << 20, 40 << 20}}, 0x12));
  auto create = Kelvaractl("", RootPath(), {"volume", "create-raw", "--disk", n, "--start", "1M", "--length", "40M",
                                            "--alias", "lent", "--password-stdin", "--yes"},
                           "volume-pw\n");
  ASSERT_EQ(create.exitCode, 0) << create.err;
  ASSERT_TRUE(StartDriver("", RootPath()));
  ASSERT_EQ(Kelvaractl(server_, RootPath(), {"serve", "--set-password", "--password-stdin"}, "srv-pass\n\n").exitCode,
            0);
  StartServer();

  auto listed = List("srv-pass");
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const std::string key = "\"disk\":" + n + ",\"start\":";
  const auto at = listed.out.find(key);
  ASSERT_NE(at, std::string::npos) << listed.out;
  const std::string volume = n + ":" + std::to_string(std::stoull(listed.out.substr(at + key.size())));

  ASSERT_TRUE(StartDriver(client_, clientRoot_));
  auto wrongVolume = Kelvaractl(client_, clientRoot_,
                                {"remote", "login", serverAddress_, volume, "--letter", "E", "--password-stdin"},
                                "srv-pass\nnot-the-volume-pw\n");
  EXPECT_EQ(wrongVolume.exitCode, 1);
  EXPECT_NE(wrongVolume.err.find("wrong volume password"), std::string::npos) << wrongVolume.err;
  auto login = Kelvaractl(client_, clientRoot_,
                          {"remote", "login", serverAddress_ + ":20000", volume, "--letter", "E", "--password-stdin"},
                          "srv-pass\nvolume-pw\n");
  ASSERT_EQ(login.exitCode, 0) << login.err;
  const MachineRoot clientPc(clientRoot_);
  EXPECT_EQ(login.out, "E: " + clientPc.DriveMountPoint('E').string() + "\n");
  auto mounts = Kelvaractl("", clientRoot_, {"mounts", "--json"});
  EXPECT_NE(mounts.out.find("\"letter\":\"E\",\"disk\":" + n), std::string::npos) << mounts.out;

  // A small text and a file of several block requests, written on the client.
  const std::string note = "written on the client PC, kept encrypted on the server PC";
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + " of a file that crossed the wire\n";
  {
    std::ofstream(clientPc.DriveMountPoint('E') / "NOTE.TXT", std::ios::binary) << note;
    std::ofstream out(clientPc.DriveMountPoint('E') / "BIG.TXT", std::ios::binary);
    out << big;
    ASSERT_TRUE(out.good()) << "the remote letter does not take files";
  }
  EXPECT_EQ(ReadText(clientPc.DriveMountPoint('E') / "NOTE.TXT"), note);
  auto logout = Kelvaractl(client_, clientRoot_, {"dismount", "E:"});
  ASSERT_EQ(logout.exitCode, 0) << logout.err;
  EXPECT_FALSE(std::filesystem::exists(clientPc.DriveMountPoint('E') / "NOTE.TXT"));
  StopServer();

  // The server's disk holds no plaintext of either file.
  const std::string image = ReadText(VirtualDisks(Machine()).ImagePath(disk));
  ASSERT_EQ(image.size(), 64u << 20);
  EXPECT_EQ(image.find(note), std::string::npos) << "plaintext of NOTE.TXT on the server's disk";
  EXPECT_EQ(image.find("of a file that crossed the wire"), std::string::npos) << "plaintext of BIG.TXT";

  // A local login on the lending PC opens both files.
  auto local = Kelvaractl("", RootPath(), {"mount", volume, "--letter", "F", "--password-stdin"}, "volume-pw\n");
  ASSERT_EQ(local.exitCode, 0) << local.err;
  EXPECT_EQ(ReadText(Machine().DriveMountPoint('F') / "NOTE.TXT"), note);
  EXPECT_TRUE(ReadText(Machine().DriveMountPoint('F') / "BIG.TXT") == big) << "BIG.TXT differs on the server";
  ASSERT_EQ(Kelvaractl("", RootPath(), {"dismount", "F:"}).exitCode, 0);

  // The file system written over the wire passes fsck.fat.
  if (std::filesystem::exists("/usr/sbin/fsck.fat") || testing::HaveTool("fsck.fat")) {
    const auto exported = RootPath() / "export.img";
    auto exp = Kelvaractl("", RootPath(), {"volume", "export", volume, "--to", exported.string(), "--password-stdin",
                                           "--yes"},
                          "volume-pw\n");
    ASSERT_EQ(exp.exitCode, 0) << exp.err;
    const std::string fsck = std::filesystem::exists("/usr/sbin/fsck.fat") ? "/usr/sbin/fsck.fat" : "fsck.fat";
    auto check = RunProcess({fsck, "-n", exported.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  }
}

}  // namespace
}  // namespace kelvara

namespace kelvara {
namespace {

// The headless server in a process of its own on this machine: a client that stays connected
// hears VolumesChanged when a disk is added, without asking.
class ServeProcessTest : public testing::MachineRootTest {
 protected:
  void TearDown() override {
    EndServer(&pid_, &out_);
    MachineRootTest::TearDown();
  }
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST_F(ServeProcessTest, ConnectedClientsHearThatTheDisksChanged) {
  // A free port on loopback for the server.
  uint16_t port = 0;
  {
    testing::RawListener probe;
    port = probe.Port();
  }
  auto set = testing::RunKelvaractl({"serve", "--set-password", "--password-stdin"}, "srv-pass\n\n");
  ASSERT_EQ(set.exitCode, 0) << set.err;
  ASSERT_TRUE(SpawnServer({testing::BuildPath("src/cli/kelvaractl").string(), "--root", RootPath().string(), "serve",
                           "--foreground", "--port", std::to_string(port)},
                          port, &pid_, &out_));
  testing::RawSocket control;
  ASSERT_EQ(testing::LoginControl(control, port, "srv-pass"), 25);
  ASSERT_EQ(testing::RunKelvaractl({"disk", "add", "--size", "16M"}).exitCode, 0);
  auto notice = control.ReceiveFrameSkippingKeepAlive(10000);
  ASSERT_TRUE(notice) << "no message after the disk was added";
  EXPECT_EQ(notice->type, 22) << "VolumesChanged";
  EXPECT_TRUE(notice->payload.empty());
}

}  // namespace
}  // namespace kelvara
