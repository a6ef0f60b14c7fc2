// NorvaultNI.sys / Norvault.sys: the secure-volume driver as a daemon. The service manager
// starts it with "--root DIR --service NAME"; it serves the build's device socket until SIGTERM,
// then takes every volume down and ends.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "driver/secure_volume_driver.h"
#include "driver/volume_mounter.h"
#include "platform/device_socket.h"
#include "securevol/secure_memory.h"

namespace {

using namespace kelvara;
using namespace kelvara::driver;

#if KELVARA_DRIVER_BUILD_NI
constexpr const DriverBuild& kBuild = kBuildNI;
#else
constexpr const DriverBuild& kBuild = kBuildOld;
#endif

DeviceServer* gServer = nullptr;

void OnStop(int) {
  if (gServer) gServer->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  DisableCoreDumps();  // the driver holds every mounted volume's key
  std::string root;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--root") == 0) root = argv[i + 1];
  }
  // KELVARA_ROOT is what every platform call reads; the service manager names the root.
  if (!root.empty()) setenv("KELVARA_ROOT", root.c_str(), 1);
  MachineRoot machine = MachineRoot::Current();
  std::filesystem::path log = machine.RunDir() / "services" / (std::string(kBuild.serviceName) + ".log");
  std::error_code ec;
  std::filesystem::create_directories(log.parent_path(), ec);
  int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd >= 0) {
    ::dup2(logFd, 2);
    ::close(logFd);
  }

  std::unique_ptr<DeviceServer> server;
  WinError err = DeviceServer::Listen(machine, kBuild.deviceName, &server);
  if (err != ERROR_SUCCESS) {
    std::fprintf(stderr, "%s: cannot listen on its device (error %u)\n", kBuild.serviceName, err);
    return 1;
  }
  gServer = server.get();
  struct sigaction stop{};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  SecureVolumeDriver driver(kBuild, CreateVolumeMounter(kBuild, machine));
  server->Serve(
      [&](uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out, uint32_t* returned) {
        return driver.Handle(code, in, out, returned, server->CurrentConnection());
      },
      [&](uint64_t connection) { driver.ConnectionClosed(connection); });
  driver.DismountEverything();
  gServer = nullptr;
  return 0;
}
