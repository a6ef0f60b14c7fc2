// kelvaractl serve, remote list, remote login: the remote server headless (a real use on a box
// without a display) and the remote client, on the same code as the program.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "cli/cli.h"
#include "driverctl/driver_binding.h"
#include "platform/device_monitor.h"
#include "platform/machine_root.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "remote/remote_block_drive.h"
#include "remote/remote_client.h"
#include "remote/remote_login.h"
#include "remote/remote_server.h"
#include "remote/writer_query_service.h"
#include "securevol/ansi_text.h"
#include "securevol/secure_memory.h"

namespace kelvara::cli {
namespace {

const char* kServeUsage =
    "usage: kelvaractl serve [--port P] [--foreground]\n"
    "       kelvaractl serve --set-password [--port P] [--auto-start] [--password-stdin]\n"
    "  Lends this machine's secure volumes to one client over TCP (port 20000 unless set).\n"
    "  --set-password asks for the read-write password and the optional read-only password\n"
    "  (with --password-stdin: two lines) and stores them protected in the settings.\n"
    "  Without --foreground the server runs on in the background and its process id is printed.\n"
    "  Clients are told to list the volumes again when a disk or a drive letter comes or goes.\n";
const char* kRemoteUsage =
    "usage: kelvaractl remote list ADDR[:PORT] [--json] [--password-stdin]\n"
    "       kelvaractl remote login ADDR[:PORT] DISK:START [--letter E] [--read-only] [--fixed]\n"
    "                               [--password-stdin]\n"
    "  ADDR is the server's IPv4 address; PORT 20000 unless given. DISK:START names a secure\n"
    "  volume as the server lists it (its disk number there and partition start).\n"
    "  The server password is asked first, then (login) the volume password; with\n"
    "  --password-stdin they are two lines of standard input.\n";

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

// A secret as ANSI bytes in locked memory.
bool ReadAnsiSecret(const std::string& prompt, bool fromStdin, SecureBuffer* out, size_t* length) {
  auto text = ReadSecret(prompt, fromStdin);
  if (!text) return false;
  *out = SecureBuffer(text->size() * 2 + 2);
  bool ok = !out->Empty() && Utf8ToAnsi(*text, reinterpret_cast<char*>(out->Data()), out->Size(), length);
  SecureWipe(text->data(), text->size());
  return ok;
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
  if (!ReadAnsiSecret("Read-write password: ", fromStdin, &rw, &rwLength))
    return Fail(NoSecretText(fromStdin));
  if (!ReadAnsiSecret("Read-only password (empty for none): ", fromStdin, &ro, &roLength)) roLength = 0;
  std::string rwText(reinterpret_cast<char*>(rw.Data()), rwLength);
  std::string roText(roLength ? reinterpret_cast<char*>(ro.Data()) : "", roLength);
  WinError err = ERROR_SUCCESS;
  uint32_t message = SaveServerSettings(portNumber, rwText, roText, autoStart, &err);
  SecureWipe(rwText.data(), rwText.size());
  SecureWipe(roText.data(), roText.size());
  if (message == 457) return Fail("서버의 포트를 입력해 주십시요. (the port must be 1 to 65535)", ERROR_INVALID_PARAMETER);
  if (message == 338) return Fail("비밀번호를 입력해 주십시요. (the read-write password is empty)", ERROR_INVALID_PARAMETER);
  if (message == kEqualPasswordsMessage)
    return Fail("두개의 비밀번호(읽기/쓰기, 읽기전용)가 같습니다. (both passwords are equal)", ERROR_INVALID_PARAMETER);
  if (err) return Fail("the settings cannot be saved", err);
  std::cout << "server settings saved (port " << portNumber << ")\n";
  return kExitOk;
}

int Serve(Args& args) {
  auto port = args.Value("--port");
  if (args.Flag("--set-password")) return SetPassword(args, port);
  bool foreground = args.Flag("--foreground");
  args.Finish(0, 0);

  if (!foreground) {
    // The same command again, in a session of its own, with the server in the foreground there.
    ProcessStart start;
    std::error_code ec;
    start.program = std::filesystem::read_symlink("/proc/self/exe", ec);
    start.arguments = {"--root", MachineRoot::Current().Path().string(), "serve", "--foreground"};
    if (port) start.arguments.insert(start.arguments.end(), {"--port", *port});
    start.hidden = true;
    start.detached = true;
    pid_t pid = 0;
    if (WinError err = StartProcess(start, &pid)) return Fail("cannot start the server in the background", err);
    std::cout << pid << "\n";
    return kExitOk;
  }

  driver::DriverBinding binding;
  LocalRemoteMachine machine([&binding](std::vector<LocalMount>* m) { return MountsFromDriver(&binding, m); });
  RemoteNoticeQueue window;
  RemoteManager manager(&window, &machine);
  if (!manager.LoadSettings())
    return Fail("no usable server password is set; run: kelvaractl serve --set-password", kErrorNoServerPassword);
  if (port) manager.SetPort(static_cast<uint16_t>(ParseUnsigned(*port, 65535)));
  if (manager.Port() == 0) throw UsageError{"the port must be 1 to 65535"};
  if (WinError err = manager.Start())
    return Fail("네트워크 포트를 사용 할 수 없습니다.(포트:" + std::to_string(manager.Port()) + ") (cannot listen)", err);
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
  std::cout << "listening on port " << manager.BoundPort() << std::endl;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  while (!gStop) window.Wait(200);  // nothing of the client side arrives here
  monitor.Stop();
  writerQuery.Stop();
  manager.StopServer();
  std::cout << "server stopped" << std::endl;
  return kExitOk;
}

struct ServerRef {
  std::string address;
  uint16_t port = kDefaultRemotePort;
};

ServerRef ParseServer(const std::string& text) {
  ServerRef ref;
  auto colon = text.find(':');
  ref.address = text.substr(0, colon);
  uint32_t parsed = 0;
  if (!ParseDottedAddress(ref.address, &parsed)) throw UsageError{"expected an IPv4 address, not '" + ref.address + "'"};
  if (colon != std::string::npos) {
    uint32_t port = ParseUnsigned(text.substr(colon + 1), 65535);
    if (port == 0) throw UsageError{"the port must be 1 to 65535"};
    ref.port = static_cast<uint16_t>(port);
  }
  return ref;
}

// Connects and runs the handshake; the connection is ready when this returns kExitOk.
int ConnectClient(const ServerRef& server, bool fromStdin, RemoteNoticeQueue* window,
                  std::unique_ptr<RemoteClientConnection>* out) {
  if (server.address == "127.0.0.1")
    return Fail("현재 PC로의 접속 입니다. (this is a connection to this PC; check the server's address)");
  SecureBuffer password;
  size_t length = 0;
  if (!ReadAnsiSecret("Server password: ", fromStdin, &password, &length) || length == 0)
    return Fail("비밀번호를 입력해 주십시요. (no server password)");
  auto c = std::make_unique<RemoteClientConnection>(window, password.Data(), length);
  password.Wipe();
  if (!c->Connect(server.address, server.port, 2, 3000, true))
    return Fail("원격 서버(" + server.address + ")에 연결할 수 없습니다. (cannot connect)", kErrorNotConnected);
  RegistryStore store;
  uint32_t address = 0;
  ParseDottedAddress(server.address, &address);
  store.WriteDword(setting::kServerIP, address);
  store.WriteDword(setting::kServerPort, server.port);
  for (;;) {
    auto notice = window->Wait(60000);
    if (!notice) return Fail("the server did not finish the handshake");
    if (notice->message != WM_REMOTE_EVENT) continue;
    if (notice->code == kConnectionReady) break;
    if (notice->code == kConnectionFailed || notice->code == kConnectionClosed) {
      uint32_t caption = 0;
      switch (ClientFailureMessage(*c, &caption)) {
        case 460: return Fail("보안 디스크(Kelvara) 서버에 다른 사용자가 이미 연결 중입니다. (the server serves another client)");
        case 453:
          return Fail("보안디스크 서버와 프로토콜 버전이 서로 다릅니다. (protocol versions differ: local " +
                      std::to_string(kControlProtocolVersion) + ", server " + std::to_string(c->PeerVersion()) + ")");
        case 461: return Fail("현재 PC로의 접속 입니다. (this is a connection to this PC)");
        case 345: return Fail("입력하신 비밀번호가 맞지 않습니다. (wrong server password)", ERROR_ACCESS_DENIED);
        default: return Fail("the connection to the server ended during the handshake");
      }
    }
  }
  *out = std::move(c);
  return kExitOk;
}

// ListVolumes: every DiskEntry until ListEnd.
bool ListVolumes(RemoteClientConnection& c, RemoteNoticeQueue* window, std::vector<DiskRecord>* disks) {
  if (!c.RequestVolumeList()) return false;
  for (;;) {
    auto notice = window->Wait(60000);
    if (!notice || notice->message != WM_REMOTE_EVENT) {
      if (!notice) return false;
      continue;
    }
    if (notice->code == kRemoteListDone) return true;
    if (notice->code == kConnectionClosed || notice->code == kConnectionFailed) return false;
    if (notice->code != kRemoteDiskArrived) continue;
    RemoteDiskNoteView note;
    DiskRecord record;
    if (ReadDiskNote(notice->buffer, &note) && DecodeDiskEntry(note.entry, note.entryLength, &record))
      disks->push_back(record);
  }
}

std::string Escape(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    if (static_cast<unsigned char>(*p) >= 0x20) out += *p;
  }
  return out;
}

int RemoteList(Args& args) {
  bool json = args.Flag("--json");
  bool fromStdin = args.Flag("--password-stdin");
  auto pos = args.Finish(1, 1);
  ServerRef server = ParseServer(pos[0]);
  RemoteNoticeQueue window;
  std::unique_ptr<RemoteClientConnection> c;
  if (int rc = ConnectClient(server, fromStdin, &window, &c)) return rc;
  std::vector<DiskRecord> disks;
  if (!ListVolumes(*c, &window, &disks)) return Fail("보안디스크 서버와의 네트웍 연결이 종료 되었습니다. (connection lost)");
  std::vector<std::vector<std::string>> rows;
  std::string out = "[";
  for (const auto& d : disks) {
    for (uint32_t i = 0; i < d.recordCount; ++i) {
      const PartitionRecord& r = d.records[i];
      if (!r.secureVolume) continue;
      const std::string alias = AnsiToUtf8(r.alias);
      rows.push_back({std::to_string(d.header.diskNumber) + ":" + std::to_string(r.startingOffset),
                      std::to_string(r.partitionLength / (1024 * 1024)) + " MB", alias, r.volumeId,
                      d.header.readOnly ? "read-only" : "read-write"});
      if (out.size() > 1) out += ",";
      out += "{\"disk\":" + std::to_string(d.header.diskNumber) + ",\"start\":" + std::to_string(r.startingOffset) +
             ",\"length\":" + std::to_string(r.partitionLength) + ",\"alias\":\"" + Escape(alias.c_str()) +
             "\",\"volumeId\":\"" + Escape(r.volumeId) + "\",\"readOnly\":" + (d.header.readOnly ? "true" : "false") +
             ",\"cipher\":" + std::to_string(r.cipherId) + "}";
    }
  }
  if (json) std::cout << out << "]\n";
  else PrintTable({"VOLUME", "SIZE", "ALIAS", "VOLUME ID", "ACCESS"}, rows);
  c->Stop();
  return kExitOk;
}

int RemoteLogin(Args& args) {
  std::string letterText = args.Value("--letter").value_or("E");
  bool readOnly = args.Flag("--read-only");
  bool fixed = args.Flag("--fixed");
  bool fromStdin = args.Flag("--password-stdin");
  auto pos = args.Finish(2, 2);
  ServerRef server = ParseServer(pos[0]);
  if (letterText.size() == 2 && letterText[1] == ':') letterText.resize(1);
  if (letterText.size() != 1 || !std::isalpha(static_cast<unsigned char>(letterText[0])))
    throw UsageError{"expected a drive letter such as E:, not '" + letterText + "'"};
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letterText[0])));
  auto colon = pos[1].find(':');
  if (colon == std::string::npos || colon == 0) throw UsageError{"expected DISK:START, not '" + pos[1] + "'"};
  const uint32_t disk = ParseDiskNumber(pos[1].substr(0, colon));
  const uint64_t start = ParseSize(pos[1].substr(colon + 1));

  RemoteNoticeQueue window;
  std::unique_ptr<RemoteClientConnection> c;
  if (int rc = ConnectClient(server, fromStdin, &window, &c)) return rc;
  std::vector<DiskRecord> disks;
  if (!ListVolumes(*c, &window, &disks)) return Fail("보안디스크 서버와의 네트웍 연결이 종료 되었습니다. (connection lost)");
  const DiskRecord* found = nullptr;
  const PartitionRecord* record = nullptr;
  for (const auto& d : disks)
    for (uint32_t i = 0; i < d.recordCount; ++i)
      if (d.header.diskNumber == disk && d.records[i].secureVolume && d.records[i].startingOffset == start)
        found = &d, record = &d.records[i];
  if (!record) return Fail("the server lists no secure volume at " + pos[1], ERROR_FILE_NOT_FOUND);

  SecureBuffer password;
  size_t length = 0;
  if (!ReadAnsiSecret("Volume password: ", fromStdin, &password, &length) || length == 0)
    return Fail("비밀번호를 입력해 주십시요. (no volume password)");
  // Header fetch with the 15-second limit.
  RemoteNoticeQueue login;
  c->SetLoginWindow(&login);
  const uint32_t bps = found->header.bytesPerSector;
  if (!c->FetchHeader(disk, start + bps)) return Fail("the header request cannot be sent");
  auto reply = login.Wait(15000);
  c->SetLoginWindow(nullptr);
  if (!reply) return Fail("the server did not answer the header request in time");
  if (reply->buffer.empty()) return Fail("원격지의 보안영역에 로그인 할 수 없습니다. (the server cannot read the header)");
  SecureHeaderInfo info;
  SecureBuffer block(sizeof(DriverKeyBlock));
  switch (CheckRemoteHeader(reply->buffer, *record, bps, reinterpret_cast<char*>(password.Data()), &info, block.Data())) {
    case RemoteHeaderCheck::kOk: break;
    case RemoteHeaderCheck::kWrongPassword:
      return Fail("입력하신 비밀번호가 맞지 않습니다. (wrong volume password)", ERROR_ACCESS_DENIED);
    case RemoteHeaderCheck::kNotSecureHeader: return Fail("the server's header is not a secure-volume header", ERROR_INVALID_DATA);
  }
  auto* dkb = block.As<DriverKeyBlock>();
  dkb->readOnly = (readOnly || c->ReadOnly() || found->header.readOnly) ? 1 : 0;
  uint32_t address = 0;
  ParseDottedAddress(server.address, &address);
  driver::DriverBinding binding;
  // The driver opens its data connection during the mount, while this control connection
  // stands (the server admits data connections only then).
  int32_t result = binding.MountVolume(disk, letter, block.Data(), info.dataStartByte - bps, info.dataLengthBytes,
                                       fixed ? 0 : 1, bps, address, htons(server.port));
  block.Wipe();
  c->Stop();
  if (result != 0) {
    std::cerr << "kelvaractl: 로그인 할 수 없습니다.(" << result << ") (the driver did not mount the remote volume)\n";
    return kExitFailed;
  }
  std::cout << letter << ": " << MachineRoot::Current().DriveMountPoint(letter).string() << "\n";
  return kExitOk;
}

int Remote(Args& args) {
  std::string sub = args.Subcommand();
  if (sub == "list") return RemoteList(args);
  if (sub == "login") return RemoteLogin(args);
  throw UsageError{"unknown subcommand '" + sub + "'"};
}

CommandRegistrar serveCommand{{"serve", "run the remote server headless", kServeUsage, Serve}};
CommandRegistrar remoteCommand{{"remote", "use secure volumes lent by another PC", kRemoteUsage, Remote}};

}  // namespace
}  // namespace kelvara::cli
