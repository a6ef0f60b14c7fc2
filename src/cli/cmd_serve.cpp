// kelvaractl serve: the remote server headless (a real use on a box without a display), on the
// same code as the program. A background start returns only once the server listens or has
// failed; the running server keeps a small state file in the machine root's run folder, which
// `serve --status` reads and `serve --stop` acts on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "cli/cli.h"
#include "driverctl/driver_binding.h"
#include "platform/device_monitor.h"
#include "platform/machine_root.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "platform/small_file.h"
#include "remote/remote_protocol.h"
#include "remote/remote_server.h"
#include "remote/writer_query_service.h"
#include "securevol/secure_memory.h"

namespace kelvara::cli {
namespace {

const char* kServeUsage =
    "usage: kelvaractl serve [--port P] [--listen ADDR] [--foreground]\n"
    "       kelvaractl serve --status [--json]\n"
    "       kelvaractl serve --stop\n"
    "       kelvaractl serve --set-password [--port P] [--auto-start] [--password-stdin]\n"
    "  Lends this machine's secure volumes to one client over TCP (port 20000 unless set), on\n"
    "  every IPv4 address of the machine unless --listen names one (127.0.0.1: this machine only).\n"
    "  Without --foreground the server runs on in the background; the command returns once it\n"
    "  listens (exit 0) or has failed (exit 1, with the server's reason).\n"
    "  --status shows the running server's process id, address, port and connected clients\n"
    "  (exit 1 when none runs); --stop ends it.\n"
    "  --set-password asks for the read-write password and the optional read-only password\n"
    "  (with --password-stdin: two lines) and stores them protected in the settings.\n"
    "  Clients are told to list the volumes again when a disk or a drive letter comes or goes.\n";

// How long a background start waits for the server to listen, and --stop for it to end.
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStopLimit = std::chrono::seconds(15);

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

// What the running server says about itself.
struct ServerState {
  pid_t pid = 0;
  std::string address;  // dotted, or 0.0.0.0 for every address
  uint32_t port = 0;
  size_t clients = 0;
};

std::filesystem::path ServeDir() { return MachineRoot::Current().RunDir() / "serve"; }
std::filesystem::path StatePath() { return ServeDir() / "state"; }
std::filesystem::path LogPath() { return ServeDir() / "serve.log"; }

// Written whole into a new file and renamed over the old one, so a reader never sees half.
bool WriteServerState(const ServerState& state) {
  std::error_code ec;
  std::filesystem::create_directories(ServeDir(), ec);
  const std::filesystem::path temporary = StatePath().string() + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const std::string text = "pid=" + std::to_string(state.pid) + "\naddress=" + state.address +
                           "\nport=" + std::to_string(state.port) + "\nclients=" + std::to_string(state.clients) + "\n";
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written && rename(temporary.c_str(), StatePath().c_str()) == 0;
}

// A process that still runs (not a zombie) and is a kelvaractl server: a pid in a stale file may
// have been given to another program since.
bool ServerProcessRuns(pid_t pid) {
  if (ProcessStartTime(pid) == 0) return false;
  std::string cmdline;
  return ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline", &cmdline) &&
         cmdline.find(std::string("serve") + '\0') != std::string::npos;
}

// The state of the server that runs on this machine root; false when none runs (a file left by a
// server that was killed is removed).
bool ReadServerState(ServerState* state) {
  std::ifstream in(StatePath());
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    try {
      if (key == "pid") state->pid = static_cast<pid_t>(std::stol(value));
      else if (key == "address") state->address = value;
      else if (key == "port") state->port = static_cast<uint32_t>(std::stoul(value));
      else if (key == "clients") state->clients = std::stoul(value);
    } catch (...) {
      return false;
    }
  }
  if (state->pid > 0 && ServerProcessRuns(state->pid)) return true;
  std::error_code ec;
  std::filesystem::remove(StatePath(), ec);
  return false;
}

std::string AddressText(uint32_t networkOrder) {
  in_addr a{networkOrder};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

uint32_t MountsFromDriver(driver::DriverBinding* binding, std::vector<LocalMount>* mounts) {
  driver::MountTable table;
  int32_t result = binding->QueryMounts(&table);
  if (result != 0) return result < 0 ? kMountTableNotUsable : static_cast<uint32_t>(result);
  for (uint32_t i = 0; i < driver::kDriveCount; ++i) {
    if (!(table.mask >> i & 1)) continue;
    mounts->push_back(LocalMount{static_cast<char>('A' + i), table.diskNumber[i], table.regionStart[i],
                                 table.remoteAddress[i], table.readOnly[i]});
  }
  return 0;
}

int SetPassword(Args& args, std::optional<std::string> port) {
  bool fromStdin = args.Flag("--password-stdin");
  bool autoStart = args.Flag("--auto-start");
  args.Finish(0, 0);
  uint32_t portNumber = setting::kDefaultListenPort;
  RegistryStore store;
  uint32_t stored = 0;
  if (store.ReadDword(setting::kListenPort, &stored) && stored > 0) portNumber = stored;
  if (port) portNumber = ParseUnsigned(*port, 0xFFFFFFFF);
  SecureBuffer rw, ro;
  size_t rwLength = 0, roLength = 0;
  if (!ReadAnsiSecret("Read-write password: ", fromStdin, &rw, &rwLength)) return Fail(NoSecretText(fromStdin));
  if (!ReadAnsiSecret("Read-only password (empty for none): ", fromStdin, &ro, &roLength)) roLength = 0;
  std::string rwText(reinterpret_cast<char*>(rw.Data()), rwLength);
  std::string roText(roLength ? reinterpret_cast<char*>(ro.Data()) : "", roLength);
  WinError err = ERROR_SUCCESS;
  uint32_t message = SaveServerSettings(portNumber, rwText, roText, autoStart, &err);
  SecureWipe(rwText.data(), rwText.size());
  SecureWipe(roText.data(), roText.size());
  if (message == 457) return FailWith("the port must be 1 to 65535", "서버의 포트를 입력해 주십시요.", ERROR_INVALID_PARAMETER);
  if (message == 338) return FailWith("the read-write password is empty", "비밀번호를 입력해 주십시요.", ERROR_INVALID_PARAMETER);
  if (message == kEqualPasswordsMessage)
    return FailWith("both passwords are equal", "두개의 비밀번호(읽기/쓰기, 읽기전용)가 같습니다.", ERROR_INVALID_PARAMETER);
  if (err) return Fail("the settings cannot be saved", err);
  Done("server settings saved (port " + std::to_string(portNumber) + ")");
  return kExitOk;
}

int Status(Args& args) {
  bool json = args.Flag("--json");
  args.Finish(0, 0);
  ServerState state;
  if (!ReadServerState(&state)) {
    return Fail("no server runs on this machine root");
  }
  if (json) {
    std::cout << "{\"running\":true,\"pid\":" << state.pid << ",\"address\":\"" << state.address
              << "\",\"port\":" << state.port << ",\"clients\":" << state.clients << "}\n";
    return kExitOk;
  }
  PrintTable({"PID", "ADDRESS", "PORT", "CLIENTS"},
             {{std::to_string(state.pid), state.address == "0.0.0.0" ? "every address" : state.address,
               std::to_string(state.port), std::to_string(state.clients)}});
  return kExitOk;
}

int Stop(Args& args) {
  args.Finish(0, 0);
  ServerState state;
  if (!ReadServerState(&state)) return Fail("no server runs on this machine root", ERROR_SERVICE_NOT_ACTIVE);
  if (kill(state.pid, SIGTERM) != 0) return Fail("the server (pid " + std::to_string(state.pid) + ") cannot be stopped", ERROR_ACCESS_DENIED);
  auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  while (ServerProcessRuns(state.pid)) {
    if (std::chrono::steady_clock::now() > deadline)
      return Fail("the server (pid " + std::to_string(state.pid) + ") did not end", ERROR_WAIT_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::cout << "server stopped (pid " << state.pid << ")\n";
  return kExitOk;
}

// The same command again, in a session of its own, with the server in the foreground there; this
// process waits until it listens or has ended, and reports which.
int StartInBackground(const std::optional<std::string>& port, const std::optional<std::string>& listen) {
  ServerState running;
  if (ReadServerState(&running))
    return Fail("a server runs already (pid " + std::to_string(running.pid) + ", port " + std::to_string(running.port) +
                    "); stop it with: kelvaractl serve --stop",
                ERROR_SERVICE_ALREADY_RUNNING);
  std::error_code ec;
  std::filesystem::create_directories(ServeDir(), ec);
  ProcessStart start;
  start.program = std::filesystem::read_symlink("/proc/self/exe", ec);
  start.arguments = {"--root", MachineRoot::Current().Path().string(), "serve", "--foreground"};
  if (port) start.arguments.insert(start.arguments.end(), {"--port", *port});
  if (listen) start.arguments.insert(start.arguments.end(), {"--listen", *listen});
  start.outputFile = LogPath();
  start.detached = true;
  pid_t pid = 0;
  if (WinError err = StartProcess(start, &pid)) return Fail("cannot start the server in the background", err);

  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    uint32_t exitCode = 0;
    if (WaitForProcess(pid, 50, &exitCode) == ERROR_SUCCESS) {
      // It ended: its own failure line says why.
      std::ifstream log(LogPath());
      std::string line, reason;
      while (std::getline(log, line))
        if (line.rfind("kelvaractl", 0) == 0) reason = line;
      if (!reason.empty()) std::cerr << reason << "\n";
      else Fail("the server ended at once with exit code " + std::to_string(exitCode) + "; see " + LogPath().string());
      return kExitFailed;
    }
    ServerState state;
    if (ReadServerState(&state) && state.pid == pid) {
      std::cout << "server listening on " << state.address << ":" << state.port << " (pid " << pid << ")\n";
      return kExitOk;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGTERM);
      return Fail("the server did not start listening; see " + LogPath().string(), ERROR_WAIT_TIMEOUT);
    }
  }
}

int RunServer(const std::optional<std::string>& port, const std::optional<std::string>& listen) {
  RemoteServerOptions options;
  if (listen) ParseDottedAddress(*listen, &options.listenAddress);  // checked by Serve
  driver::DriverBinding binding;
  LocalRemoteMachine machine([&binding](std::vector<LocalMount>* m) { return MountsFromDriver(&binding, m); });
  RemoteNoticeQueue window;
  RemoteManager manager(&window, &machine, options);
  if (!manager.LoadSettings())
    return Fail("no usable server password is set; run: kelvaractl serve --set-password", kErrorNoServerPassword);
  if (port) manager.SetPort(static_cast<uint16_t>(ParseUnsigned(*port, 65535)));
  if (manager.Port() == 0) throw UsageError{"the port must be 1 to 65535"};
  if (WinError err = manager.Start())
    return FailWith("cannot listen on port " + std::to_string(manager.Port()),
                    "네트워크 포트를 사용 할 수 없습니다.(포트:" + std::to_string(manager.Port()) + ")", err);
  // Logins in other programs of this machine ask this process whether a client writes to a
  // volume.
  WriterQueryService writerQuery;
  if (WinError err = writerQuery.Start(MachineRoot::Current(), &manager))
    return Fail("another server of this machine answers already", err);
  // Without a disk view of its own, the headless server tells its clients to list again when a
  // disk comes or goes or a drive letter appears or goes, as the program does after it rebuilt
  // its disk map.
  DeviceMonitor monitor(MachineRoot::Current());
  monitor.Start([&manager](const DeviceChangeEvent& e) {
    if (e.event == kDeviceNodesChanged || e.event == kDeviceArrival || e.event == kDeviceRemoveComplete)
      manager.AnnounceVolumesChanged();
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  ServerState state{getpid(), AddressText(options.listenAddress), manager.BoundPort(), 0};
  if (!WriteServerState(state)) Warn("cannot write " + StatePath().string() + "; serve --status and --stop will not find this server");
  std::cout << "listening on port " << manager.BoundPort() << std::endl;
  while (!gStop) {
    window.Wait(200);  // nothing of the client side arrives here
    size_t clients = manager.ClientCount();
    if (clients != state.clients) {
      state.clients = clients;
      WriteServerState(state);
    }
  }
  monitor.Stop();
  writerQuery.Stop();
  manager.StopServer();
  std::error_code ec;
  std::filesystem::remove(StatePath(), ec);
  std::cout << "server stopped" << std::endl;
  return kExitOk;
}

int Serve(Args& args) {
  if (args.Flag("--status")) return Status(args);
  if (args.Flag("--stop")) return Stop(args);
  auto port = args.Value("--port");
  if (args.Flag("--set-password")) return SetPassword(args, port);
  bool foreground = args.Flag("--foreground");
  auto listen = args.Value("--listen");
  args.Finish(0, 0);
  uint32_t parsed = 0;
  if (listen && !ParseDottedAddress(*listen, &parsed))
    throw UsageError{"expected an IPv4 address for --listen, not '" + *listen + "'"};
  return foreground ? RunServer(port, listen) : StartInBackground(port, listen);
}

CommandRegistrar serveCommand{{"serve", "run the remote server headless", kServeUsage, Serve}};

}  // namespace
}  // namespace kelvara::cli
