// kelvaractl remote list, remote login: the remote client on the same code as the program.
#include <arpa/inet.h>

#include <cstring>
#include <iostream>
#include <string>

#include "cli/cli.h"
#include "driverctl/driver_binding.h"
#include "platform/machine_root.h"
#include "platform/registry_store.h"
#include "remote/remote_block_drive.h"
#include "remote/remote_client.h"
#include "remote/remote_login.h"
#include "remote/remote_server.h"
#include "securevol/ansi_text.h"
#include "securevol/secure_memory.h"

namespace kelvara::cli {
namespace {

// Connects to a server that lends secure volumes, then lists them or mounts one of them. Both
// commands go through ParseServer, ConnectClient and ListVolumes; the connection reports its
// events through a RemoteNoticeQueue, on which these functions wait. Login goes on to fetch the
// chosen volume's header, check the volume password against it and hand the resulting key block to
// the driver. The control connection has to stay up until the mount call has returned.
const char* kRemoteListUsage =
    "usage: kelvaractl remote list ADDR[:PORT] [--json] [--password-stdin]\n"
    "  The secure volumes the server lends. ADDR is the server's IPv4 address; PORT 20000 unless\n"
    "  given. The server password is asked for (with --password-stdin: one line of standard input).\n";
const char* kRemoteLoginUsage =
    "usage: kelvaractl remote login ADDR[:PORT] DISK:START [--letter E] [--read-only] [--fixed]\n"
    "                               [--password-stdin]\n"
    "  Logs in to a secure volume the server lends. DISK:START names it as the server lists it (its\n"
    "  disk number there and partition start). The server password is asked first, then the volume\n"
    "  password; with --password-stdin they are two lines of standard input.\n";

struct ServerRef {
  std::string address;
  // Kept in host byte order; RemoteLogin converts it with htons for the driver.
  uint16_t port = kDefaultRemotePort;
};

ServerRef ParseServer(const std::string& text) {
  ServerRef ref;
  auto colon = text.find(':');
  // Without a colon the length is npos, so the whole text is taken as the address.
  ref.address = text.substr(0, colon);
  uint32_t parsed = 0;
  if (!ParseDottedAddress(ref.address, &parsed)) throw UsageError{"expected an IPv4 address, not '" + ref.address + "'"};
  if (colon != std::string::npos) {
    // ParseUnsigned is given only the upper bound, so zero needs its own test below.
    uint32_t port = ParseUnsigned(text.substr(colon + 1), 65535);
    if (port == 0) throw UsageError{"the port must be 1 to 65535"};
    ref.port = static_cast<uint16_t>(port);
  }
  return ref;
}

// Connects and runs the handshake; the connection is ready when this returns kExitOk.
int ConnectClient(const ServerRef& server, bool fromStdin, RemoteNoticeQueue* window,
                  std::unique_ptr<RemoteClientConnection>* out) {
  // Catches just this one spelling, before any password is asked for; the server's address being
  // this PC's can also come back as a handshake failure below.
  if (server.address == "127.0.0.1")
    return FailWith("the server's address is this PC's", "현재 PC로의 접속 입니다.");
  SecureBuffer password;
  size_t length = 0;
  // An empty password counts as none, so no connection is tried with it.
  if (!ReadAnsiSecret("Server password: ", fromStdin, &password, &length) || length == 0)
    return FailWith("no server password", "비밀번호를 입력해 주십시요.");
  // Held locally until the handshake is done: every failure return destroys the connection and
  // leaves *out untouched.
  auto c = std::make_unique<RemoteClientConnection>(window, password.Data(), length);
  // Cleared before the slow network steps, so this copy of the password does not sit in memory
  // during them. Nothing below may use it.
  password.Wipe();
  if (!c->Connect(server.address, server.port, 2, 3000, true))
    return FailWith("cannot connect to " + server.address + ":" + std::to_string(server.port),
                    "원격 서버(" + server.address + ")에 연결할 수 없습니다.", kErrorNotConnected);
  // Saved once the connection stands but before the handshake ends, so the server is remembered
  // even if its password turns out wrong.
  RegistryStore store;
  uint32_t address = 0;
  // The result needs no check, because ParseServer already accepted the same text.
  ParseDottedAddress(server.address, &address);
  store.WriteDword(setting::kServerIP, address);
  store.WriteDword(setting::kServerPort, server.port);
  // The 60 seconds apply to each wait, not to the whole handshake: every notice that arrives, even
  // one skipped here, starts the limit again.
  for (;;) {
    auto notice = window->Wait(60000);
    if (!notice) return Fail("the server did not finish the handshake");
    if (notice->message != WM_REMOTE_EVENT) continue;
    if (notice->code == kConnectionReady) break;
    if (notice->code == kConnectionFailed || notice->code == kConnectionClosed) {
      uint32_t caption = 0;
      // The returned number selects both the text and the error code; numbers without a case of
      // their own fall to the general message.
      switch (ClientFailureMessage(*c, &caption)) {
        case 460: return FailWith("the server serves another client", "보안 디스크(Kelvara) 서버에 다른 사용자가 이미 연결 중입니다.");
        case 453:
          return FailWith("the protocol versions differ (local " + std::to_string(kControlProtocolVersion) + ", server " +
                              std::to_string(c->PeerVersion()) + ")",
                          "보안디스크 서버와 프로토콜 버전이 서로 다릅니다.");
        case 461: return FailWith("the server is this PC", "현재 PC로의 접속 입니다.");
        case 345: return FailWith("wrong server password", "입력하신 비밀번호가 맞지 않습니다.", ERROR_ACCESS_DENIED);
        default: return Fail("the connection to the server ended during the handshake");
      }
    }
  }
  *out = std::move(c);
  return kExitOk;
}

// ListVolumes: every DiskEntry until ListEnd.
bool ListVolumes(RemoteClientConnection& c, RemoteNoticeQueue* window, std::vector<DiskRecord>* disks) {
  // On false, *disks may already hold some entries, so callers drop the list unless the result is
  // true.
  if (!c.RequestVolumeList()) return false;
  for (;;) {
    auto notice = window->Wait(60000);
    if (!notice || notice->message != WM_REMOTE_EVENT) {
      if (!notice) return false;
      continue;
    }
    // The only successful end; a closed or failed connection or a silent minute gives false.
    if (notice->code == kRemoteListDone) return true;
    if (notice->code == kConnectionClosed || notice->code == kConnectionFailed) return false;
    if (notice->code != kRemoteDiskArrived) continue;
    RemoteDiskNoteView note;
    DiskRecord record;
    // An entry that cannot be read or decoded is left out without failing the list.
    if (ReadDiskNote(notice->buffer, &note) && DecodeDiskEntry(note.entry, note.entryLength, &record))
      disks->push_back(record);
  }
}

int RemoteList(Args& args) {
  bool json = args.Flag("--json");
  bool fromStdin = args.Flag("--password-stdin");
  auto pos = args.Finish(1, 1);
  ServerRef server = ParseServer(pos[0]);
  // Declared before the connection, which holds a pointer to it, so that on every return the
  // connection is destroyed first.
  RemoteNoticeQueue window;
  std::unique_ptr<RemoteClientConnection> c;
  if (int rc = ConnectClient(server, fromStdin, &window, &c)) return rc;
  std::vector<DiskRecord> disks;
  if (!ListVolumes(*c, &window, &disks)) return FailWith("the connection to the server was lost", "보안디스크 서버와의 네트웍 연결이 종료 되었습니다.");
  std::vector<std::vector<std::string>> rows;
  // Table rows and JSON are built in the same pass. The closing bracket is added when printing, so
  // no volumes gives [].
  std::string out = "[";
  for (const auto& d : disks) {
    for (uint32_t i = 0; i < d.recordCount; ++i) {
      const PartitionRecord& r = d.records[i];
      // Ordinary partitions are passed over, so a disk without secure volumes adds no row.
      if (!r.secureVolume) continue;
      const std::string alias = AnsiToUtf8(r.alias);
      // The first column has the DISK:START form that remote login expects: disk 1 at byte 1048576
      // is 1:1048576. Size is rounded down to whole megabytes, so 1572864 bytes show as 1 MB.
      rows.push_back({std::to_string(d.header.diskNumber) + ":" + std::to_string(r.startingOffset),
                      std::to_string(r.partitionLength / (1024 * 1024)) + " MB", alias, r.volumeId,
                      d.header.readOnly ? "read-only" : "read-write"});
      // A length above 1 means an object already follows the bracket, so a comma is due.
      if (out.size() > 1) out += ",";
      out += "{\"disk\":" + std::to_string(d.header.diskNumber) + ",\"start\":" + std::to_string(r.startingOffset) +
             ",\"length\":" + std::to_string(r.partitionLength) + ",\"alias\":" + JsonQuoted(alias) +
             ",\"volumeId\":" + JsonQuoted(r.volumeId) + ",\"readOnly\":" + (d.header.readOnly ? "true" : "false") +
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
  const char letter = ParseDriveLetter(letterText, LetterForm::kLetterOption);
  auto colon = pos[1].find(':');
  // An empty disk part is refused here; an empty start is left to ParseSize.
  if (colon == std::string::npos || colon == 0) throw UsageError{"expected DISK:START, not '" + pos[1] + "'"};
  const uint32_t disk = ParseDiskNumber(pos[1].substr(0, colon));
  const uint64_t start = ParseSize(pos[1].substr(colon + 1));
  // Tested before connecting, so a user who cannot mount is not asked for two passwords first.
  if (auto missing = MissingMountRights()) return Fail("remote login " + *missing, ERROR_ACCESS_DENIED);

  RemoteNoticeQueue window;
  std::unique_ptr<RemoteClientConnection> c;
  if (int rc = ConnectClient(server, fromStdin, &window, &c)) return rc;
  std::vector<DiskRecord> disks;
  if (!ListVolumes(*c, &window, &disks)) return FailWith("the connection to the server was lost", "보안디스크 서버와의 네트웍 연결이 종료 되었습니다.");
  // Both pointers point into disks, which must not change while they are in use. They are set
  // together, so testing record alone is enough.
  const DiskRecord* found = nullptr;
  const PartitionRecord* record = nullptr;
  for (const auto& d : disks)
    for (uint32_t i = 0; i < d.recordCount; ++i)
      if (d.header.diskNumber == disk && d.records[i].secureVolume && d.records[i].startingOffset == start)
        found = &d, record = &d.records[i];
  if (!record) return Fail("the server lists no secure volume at " + pos[1], ERROR_FILE_NOT_FOUND);

  SecureBuffer password;
  size_t length = 0;
  // Asked only once the volume is known to be listed. With --password-stdin this is the second
  // line, after the server password.
  if (!ReadAnsiSecret("Volume password: ", fromStdin, &password, &length) || length == 0)
    return FailWith("no volume password", "비밀번호를 입력해 주십시요.");
  // Header fetch with the 15-second limit.
  RemoteNoticeQueue login;
  // Directs the header reply to a queue of its own, apart from the notices that arrive in window.
  c->SetLoginWindow(&login);
  const uint32_t bps = found->header.bytesPerSector;
  // The header is read one sector after the partition start: with start 1048576 and 512-byte
  // sectors, at 1049088.
  if (!c->FetchHeader(disk, start + bps)) return Fail("the header request cannot be sent");
  auto reply = login.Wait(15000);
  // Detached whether or not a reply came, because login is destroyed before the connection when
  // the function returns.
  c->SetLoginWindow(nullptr);
  // No reply means the time ran out; a reply with an empty buffer means the server answered but
  // had no header to give.
  if (!reply) return Fail("the server did not answer the header request in time");
  if (reply->buffer.empty()) return FailWith("the server cannot read the header", "원격지의 보안영역에 로그인 할 수 없습니다.");
  SecureHeaderInfo info;
  // Receives the driver's key block, hence a SecureBuffer and the explicit wipe after the mount.
  SecureBuffer block(sizeof(DriverKeyBlock));
  switch (CheckRemoteHeader(reply->buffer, *record, bps, reinterpret_cast<char*>(password.Data()), &info, block.Data())) {
    case RemoteHeaderCheck::kOk: break;
    case RemoteHeaderCheck::kWrongPassword:
      return FailWith("wrong volume password", "입력하신 비밀번호가 맞지 않습니다.", ERROR_ACCESS_DENIED);
    case RemoteHeaderCheck::kNotSecureHeader: return Fail("the server's header is not a secure-volume header", ERROR_INVALID_DATA);
  }
  auto* dkb = block.As<DriverKeyBlock>();
  // Any one of the three makes the mount read-only, so leaving out --read-only cannot lift a limit
  // set by the server. It must be set before the block goes to MountVolume.
  dkb->readOnly = (readOnly || c->ReadOnly() || found->header.readOnly) ? 1 : 0;
  uint32_t address = 0;
  ParseDottedAddress(server.address, &address);
  driver::DriverBinding binding;
  // The driver opens its data connection during the mount, while this control connection
  // stands (the server admits data connections only then).
  int32_t result = binding.MountVolume(disk, letter, block.Data(), info.dataStartByte - bps, info.dataLengthBytes,
                                       fixed ? 0 : 1, bps, address, htons(server.port));
  // Wiped before the result is looked at, so the keys are cleared after a failed mount as well.
  block.Wipe();
  c->Stop();
  if (result != 0)
    return FailDriver("the driver did not mount the remote volume", result,
                      "로그인 할 수 없습니다.(" + std::to_string(result) + ")" + DriverLogHint());
  std::cout << letter << ": " << MachineRoot::Current().DriveMountPoint(letter).string() << "\n";
  return kExitOk;
}

// Subcommand names must match exactly here; reg lowercases them first.
int Remote(Args& args) {
  std::string sub = args.Subcommand();
  if (sub == "list") return RemoteList(args);
  if (sub == "login") return RemoteLogin(args);
  throw UsageError{"unknown subcommand '" + sub + "'"};
}

// The names listed with the usage texts have to match those Remote compares.
CommandRegistrar remoteCommand{{"remote", "use secure volumes lent by another PC", "", Remote,
                                 {{"list", kRemoteListUsage}, {"login", kRemoteLoginUsage}}}};

}  // namespace
}  // namespace kelvara::cli
