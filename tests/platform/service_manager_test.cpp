// The service manager against real daemons: this test program doubles as the daemon. Started
// with "--root DIR --service NAME" (as the service manager starts every image) it serves a
// device socket named after the service instead of running the tests; the service name picks
// its behaviour.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "machine_root_fixture.h"
#include "platform/device_socket.h"
#include "platform/registry_hive.h"
#include "platform/service_manager.h"

namespace kelvara {
namespace {

// A signal handler gets no context of its own, so the server it has to stop is reached through
// this global. It stays null in the process that runs the tests.
DeviceServer* gServer = nullptr;
// Stopping the server makes Serve return, after which the daemon exits with 0.
void OnTerm(int) {
  if (gServer) gServer->Stop();
}

// The daemon side. "EndsAtOnce" exits before listening; "IgnoresStop" ignores SIGTERM for a
// while; every other name serves until SIGTERM.
bool RunAsDaemonWhenAsked() {
  // This runs before main, where argv is not at hand, so the arguments are taken from /proc, which
  // separates them with NULs.
  const std::string all = testing::ReadTextFile("/proc/self/cmdline");
  std::vector<std::string> argv;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    argv.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // Only this exact shape of five arguments means daemon. A normal test run, with or without gtest
  // flags, returns here and goes on.
  if (argv.size() != 5 || argv[1] != "--root" || argv[3] != "--service") return false;
  const std::string& name = argv[4];
  if (name == "EndsAtOnce") _exit(3);
  std::unique_ptr<DeviceServer> server;
  if (DeviceServer::Listen(MachineRoot(argv[2]), name, &server) != ERROR_SUCCESS) _exit(4);
  // Set before the handler is installed, so that a SIGTERM handled by OnTerm finds a server to
  // stop.
  gServer = server.get();
  signal(SIGTERM, name == "IgnoresStop" ? SIG_IGN : OnTerm);
  // This daemon listens but never serves, and its Start still succeeds. The sleep is limited so
  // that a forgotten process ends by itself.
  if (name == "IgnoresStop") {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    _exit(0);
  }
  server->Serve([](uint32_t, const std::vector<uint8_t>&, std::vector<uint8_t>*, uint32_t*) { return ERROR_SUCCESS; });
  _exit(0);
}
// The initializer runs before main. In a daemon the call never returns, so no test runs there.
[[maybe_unused]] const bool kDaemonMode = RunAsDaemonWhenAsked();

class ServiceManagerTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // The link names the resolved program path. A link to /proc/self/exe itself would lead to
    // whichever process opened it.
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                    Machine().DriversDir() / "TestDaemon.sys");
  }
  // Leaves type, start and error control at their defaults, which the first test then reads back.
  ServiceConfig Config(const std::string& name) {
    ServiceConfig c;
    c.name = name;
    c.imagePath = "System32\\drivers\\TestDaemon.sys";
    return c;
  }
  uint32_t State(ServiceManager& sm, const std::string& name) {
    ServiceStatus st;
    EXPECT_EQ(sm.QueryStatus(name, &st), ERROR_SUCCESS);
    return st.state;
  }
};

TEST_F(ServiceManagerTest, CreateWritesTheServiceKeyAndRefusesASecondCreate) {
  ServiceManager sm(Machine());
  ServiceConfig c = Config("Svc");
  c.displayName = "Test service";
  ASSERT_EQ(sm.Create(c), ERROR_SUCCESS);
  EXPECT_EQ(sm.Create(c), ERROR_SERVICE_EXISTS);
  std::unique_ptr<RegistryHive> hive;
  ASSERT_EQ(RegistryHive::Open(Machine().RegistryFile(), &hive), ERROR_SUCCESS);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(hive->QueryValue(RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Svc", "Start", &type, &data),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  // The value 3, stored as a little-endian DWORD, comes from the default of ServiceConfig.
  EXPECT_EQ(data, (std::vector<uint8_t>{3, 0, 0, 0}));
  ServiceConfig back;
  ASSERT_EQ(sm.QueryConfig("svc", &back), ERROR_SUCCESS);  // names without case, as on Windows
  EXPECT_EQ(back.type, kServiceKernelDriver);
  EXPECT_EQ(back.errorControl, kServiceErrorNormal);
  EXPECT_EQ(back.imagePath, c.imagePath);
  EXPECT_EQ(back.displayName, "Test service");
  // A backslash separates registry keys, so such a name would point to a nested key rather than to
  // one service.
  EXPECT_EQ(sm.Create(Config("bad\\name")), ERROR_INVALID_NAME);
}

TEST_F(ServiceManagerTest, UnknownServicesGive1060) {
  ServiceManager sm(Machine());
  ServiceStatus st;
  EXPECT_EQ(sm.QueryStatus("Nope", &st), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(sm.Start("Nope"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(sm.Stop("Nope", &st), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(sm.Delete("Nope"), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceManagerTest, StartWaitsForTheDeviceAndStopEndsTheDaemon) {
  ServiceManager sm(Machine());
  ASSERT_EQ(sm.Create(Config("Svc")), ERROR_SUCCESS);
  EXPECT_EQ(State(sm, "Svc"), kServiceStopped);
  ASSERT_EQ(sm.Start("Svc"), ERROR_SUCCESS);
  EXPECT_TRUE(DeviceAnswers(Machine(), "Svc"));  // already answering when Start returns
  ServiceStatus st;
  ASSERT_EQ(sm.QueryStatus("Svc", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, kServiceRunning);
  EXPECT_GT(st.pid, 0);
  EXPECT_EQ(sm.Start("Svc"), ERROR_SERVICE_ALREADY_RUNNING);
  // Stop waits for the daemon to end before it returns, so the status is final and the device no
  // longer answers.
  ASSERT_EQ(sm.Stop("Svc", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, kServiceStopped);
  EXPECT_FALSE(DeviceAnswers(Machine(), "Svc"));
  EXPECT_EQ(sm.Stop("Svc", &st), ERROR_SERVICE_NOT_ACTIVE);
  // A stopped service starts again.
  ASSERT_EQ(sm.Start("Svc"), ERROR_SUCCESS);
  ASSERT_EQ(sm.Stop("Svc", &st), ERROR_SUCCESS);
}

TEST_F(ServiceManagerTest, ADaemonThatDiesIsSeenStopped) {
  ServiceManager sm(Machine());
  ASSERT_EQ(sm.Create(Config("Svc")), ERROR_SUCCESS);
  ASSERT_EQ(sm.Start("Svc"), ERROR_SUCCESS);
  ServiceStatus st;
  ASSERT_EQ(sm.QueryStatus("Svc", &st), ERROR_SUCCESS);
  // SIGKILL cannot be caught, so the daemon gets no chance to tidy up, and its socket file stays
  // behind.
  ASSERT_EQ(::kill(st.pid, SIGKILL), 0);
  // The death may be noticed a little later, so the state is polled for up to 5 seconds. The check
  // after the loop tells success from a timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (State(sm, "Svc") != kServiceStopped && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(State(sm, "Svc"), kServiceStopped);
  // Its stale socket does not keep the next start from working.
  ASSERT_EQ(sm.Start("Svc"), ERROR_SUCCESS);
  EXPECT_EQ(sm.Stop("Svc", &st), ERROR_SUCCESS);
}

TEST_F(ServiceManagerTest, StartFailuresAreReported) {
  ServiceManager sm(Machine());
  ASSERT_EQ(sm.Create(Config("EndsAtOnce")), ERROR_SUCCESS);
  // The daemon exits before it listens, and Start reports that as an error of its own.
  EXPECT_EQ(sm.Start("EndsAtOnce"), ServiceManager::kErrorProcessAborted);
  EXPECT_EQ(State(sm, "EndsAtOnce"), kServiceStopped);

  ServiceConfig missing = Config("Missing");
  missing.imagePath = "System32\\drivers\\Absent.sys";
  // Create accepts an image that does not exist. The path is only looked at by Start.
  ASSERT_EQ(sm.Create(missing), ERROR_SUCCESS);
  EXPECT_EQ(sm.Start("Missing"), ERROR_FILE_NOT_FOUND);

  ServiceConfig escape = Config("Escape");
  // This path climbs above its starting folder, and Start refuses it with another code than it
  // gives for an absent file.
  escape.imagePath = "..\\..\\bin\\true";
  ASSERT_EQ(sm.Create(escape), ERROR_SUCCESS);
  EXPECT_EQ(sm.Start("Escape"), ERROR_PATH_NOT_FOUND);
}

TEST_F(ServiceManagerTest, DeletingARunningServiceMarksItUntilItStops) {
  ServiceManager sm(Machine());
  ASSERT_EQ(sm.Create(Config("Svc")), ERROR_SUCCESS);
  ASSERT_EQ(sm.Start("Svc"), ERROR_SUCCESS);
  // Succeeds while the daemon runs, but only marks the service. It still exists and can be neither
  // deleted again nor re-created until Stop completes the removal.
  ASSERT_EQ(sm.Delete("Svc"), ERROR_SUCCESS);
  EXPECT_TRUE(sm.Exists("Svc"));
  EXPECT_EQ(sm.Delete("Svc"), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(sm.Create(Config("Svc")), ERROR_SERVICE_MARKED_FOR_DELETE);
  ServiceStatus st;
  ASSERT_EQ(sm.Stop("Svc", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, kServiceStopped);
  EXPECT_FALSE(sm.Exists("Svc"));
  EXPECT_EQ(sm.Delete("Svc"), ERROR_SERVICE_DOES_NOT_EXIST);
  // Re-created from scratch afterwards.
  ASSERT_EQ(sm.Create(Config("Svc")), ERROR_SUCCESS);
  // With no daemon running, the delete takes effect at once.
  ASSERT_EQ(sm.Delete("Svc"), ERROR_SUCCESS);
  EXPECT_FALSE(sm.Exists("Svc"));
}

TEST_F(ServiceManagerTest, AStopThatTakesLongReportsStopPending) {
  ServiceManager sm(Machine());
  ASSERT_EQ(sm.Create(Config("IgnoresStop")), ERROR_SUCCESS);
  ASSERT_EQ(sm.Start("IgnoresStop"), ERROR_SUCCESS);
  ServiceStatus st;
  // Stop gives up waiting and still returns success, so callers must look at the state to learn
  // whether the service has ended. This relies on its wait being shorter than what remains of the
  // daemon's 4-second sleep.
  ASSERT_EQ(sm.Stop("IgnoresStop", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, kServiceStopPending);
  EXPECT_EQ(sm.Start("IgnoresStop"), ERROR_SERVICE_ALREADY_RUNNING);
  ::kill(st.pid, SIGKILL);
}

}  // namespace
}  // namespace kelvara
