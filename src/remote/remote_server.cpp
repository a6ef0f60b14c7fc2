// The remote server (see remote_server.h): the manager's listener thread, the server side of
// the handshake, and the four requests. Lock order: disk-map lock, handle-list lock, handle lock.
#include "remote/remote_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <new>

#include "platform/machine_root.h"
#include "platform/net_interfaces.h"
#include "platform/process.h"
#include "platform/protected_data.h"
#include "platform/registry_store.h"
#include "platform/tick.h"
#include "remote/remote_auth.h"
#include "securevol/random_source.h"
#include "securevol/secure_memory.h"

namespace kelvara {
namespace {

constexpr WinError WSAEACCES = 10013;
constexpr WinError WSAEADDRINUSE = 10048;

bool AllZero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

WinError SocketError(int err) {
  if (err == EADDRINUSE) return WSAEADDRINUSE;
  if (err == EACCES || err == EPERM) return WSAEACCES;
  return WinErrorFromErrno(err);
}

// Reads whole sectors at an offset, the way a seek plus read loop does on the device.
bool ReadAll(RemoteDiskHandle& h, uint64_t offset, uint8_t* buffer, uint32_t length) {
  std::lock_guard lock(h.lock);
  return h.drive && h.drive->ReadExact(offset, buffer, length) == ERROR_SUCCESS;
}

// A block request of a data connection stays inside its handle's volume, sector-aligned, with
// no arithmetic that can wrap. The data Hello names the key check sector as the region start and
// the data area's length as the region length; the data area starts one sector after the key
// check sector, so it ends one sector after region start + region length. Its last sector is
// part of the volume's file system (where NTFS keeps its backup boot sector), so it is served.
bool BlockRequestInRegion(const RemoteDiskHandle& h, uint64_t offset, uint64_t length) {
  const uint64_t bps = h.bytesPerSector;
  if (!bps || !length || length > kMaxBlockDataLength || offset % bps || length % bps) return false;
  if (offset <= h.regionStart) return false;  // the key check sector itself is never touched
  if (h.regionLength > UINT64_MAX - bps || h.regionStart > UINT64_MAX - bps - h.regionLength) return false;
  const uint64_t end = h.regionStart + bps + h.regionLength;
  return offset < end && length <= end - offset;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The machine

WinError RemoteMachine::OpenDrive(uint32_t diskNumber, bool write, std::unique_ptr<PhysicalDrive>* out) {
  return PhysicalDrive::Open(diskNumber, write ? kDriveReadWrite : kDriveRead, kShareReadWrite, out);
}

// ---------------------------------------------------------------------------------------------
// The manager's inbox: the window that server connections report to. The listener thread
// drains it and destroys the connections that ended.

class RemoteManager::Inbox : public RemoteWindow {
 public:
  explicit Inbox(int wakeEvent) : wake_(wakeEvent) {}
  void PostRemote(RemoteNotice notice) override {
    {
      std::lock_guard lock(mutex_);
      notices_.push_back(std::move(notice));
    }
    uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  std::deque<RemoteNotice> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(notices_, {});
  }

 private:
  int wake_;
  std::mutex mutex_;
  std::deque<RemoteNotice> notices_;
};

RemoteManager::RemoteManager(RemoteWindow* mainWindow, RemoteMachine* machine, RemoteServerOptions options)
    : mainWindow_(mainWindow), machine_(machine), options_(std::move(options)) {
  if (!options_.interfaces) options_.interfaces = ListInterfaceAddresses;
  wakeEvent_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  inbox_ = std::make_unique<Inbox>(wakeEvent_);
}

RemoteManager::~RemoteManager() {
  StopServer();
  StopClients();
  if (wakeEvent_ >= 0) close(wakeEvent_);
  SecureWipe(readWrite_, sizeof readWrite_);
  SecureWipe(readOnly_, sizeof readOnly_);
}

void RemoteManager::SetPort(uint16_t port) { port_ = port; }

void RemoteManager::SetPasswords(const void* readWrite, size_t readWriteLength, const void* readOnly,
                                 size_t readOnlyLength) {
  std::lock_guard lock(lock_);
  MakePasswordField(readWrite, readWriteLength, readWrite_);
  MakePasswordField(readOnly, readOnlyLength, readOnly_);
}

bool RemoteManager::HasReadWritePassword() const {
  std::lock_guard lock(lock_);
  return !AllZero(readWrite_, sizeof readWrite_);
}

bool LoadPasswordSetting(const char* name, uint8_t field[kPasswordFieldSize]) {
  std::memset(field, 0, kPasswordFieldSize);
  std::shared_ptr<RegistryHive> hive;
  if (RegistryHive::OpenMachine(&hive)) return false;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (hive->QueryValue(RegRoot::LocalMachine, kKelvaraKey, name, &type, &data)) return false;
  bool ok = false;
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    size_t length = strnlen(reinterpret_cast<const char*>(data.data()), data.size());
    MakePasswordField(data.data(), length, field);
    std::vector<uint8_t> blob;
    if (ProtectData(MachineRoot::Current(), field, strnlen(reinterpret_cast<const char*>(field), kPasswordFieldSize),
                    &blob) == ERROR_SUCCESS) {
      (void)0;
      if (hive->SetValue(RegRoot::LocalMachine, kKelvaraKey, name, REG_BINARY, blob.data(), blob.size())) {
        // The plain value stays until a later save manages to replace it.
      }
    }
    ok = length > 0;
  } else if (type == REG_BINARY) {
    uint8_t plain[kMaxServerPasswordBytes + 1] = {};
    size_t length = 0;
    if (UnprotectData(MachineRoot::Current(), data.data(), data.size(), plain, sizeof plain, &length) ==
            ERROR_SUCCESS &&
        length <= kMaxServerPasswordBytes) {
      MakePasswordField(plain, length, field);
      ok = length > 0;
    }
    SecureWipe(plain, sizeof plain);
  }
  SecureWipe(data.data(), data.size());
  return ok;
}

bool RemoteManager::LoadSettings() {
  RegistryStore store;
  uint32_t port = 0;
  if (store.ReadDword(setting::kListenPort, &port) && port > 0 && port <= 65535) port_ = static_cast<uint16_t>(port);
  uint8_t rw[kPasswordFieldSize], ro[kPasswordFieldSize];
  bool ok = LoadPasswordSetting(setting::kListenPass, rw);
  LoadPasswordSetting(setting::kListenPassRead, ro);
  {
    std::lock_guard lock(lock_);
    std::memcpy(readWrite_, rw, sizeof rw);
    std::memcpy(readOnly_, ro, sizeof ro);
  }
  SecureWipe(rw, sizeof rw);
  SecureWipe(ro, sizeof ro);
  return ok;
}

bool RemoteManager::AutoStartWanted() {
  RegistryStore store;
  uint32_t value = 0;
  return store.ReadDword(setting::kListenAutoStart, &value) && static_cast<int32_t>(value) > 0;
}

uint32_t SaveServerSettings(uint32_t port, const std::string& readWrite, const std::string& readOnly, bool autoStart,
                            WinError* storeError) {
  if (storeError) *storeError = ERROR_SUCCESS;
  if (port < 1 || port > 65535) return 457;
  if (readWrite.empty()) return 338;
  const std::string rw = readWrite.substr(0, kMaxServerPasswordBytes);
  const std::string ro = readOnly.substr(0, kMaxServerPasswordBytes);
  if (!ro.empty() && ro == rw) return kEqualPasswordsMessage;
  RegistryStore store;
  WinError err = store.WriteDword(setting::kListenPort, port);
  std::vector<uint8_t> blob;
  if (!err) err = ProtectData(MachineRoot::Current(), rw.data(), rw.size(), &blob);
  if (!err)
    err = store.WriteValue(RegRoot::LocalMachine, kKelvaraKey, setting::kListenPass, REG_BINARY, blob.data(),
                           static_cast<uint32_t>(blob.size()));
  if (!err) {
    if (ro.empty()) {
      store.DeleteSetting(setting::kListenPassRead);
    } else {
      err = ProtectData(MachineRoot::Current(), ro.data(), ro.size(), &blob);
      if (!err)
        err = store.WriteValue(RegRoot::LocalMachine, kKelvaraKey, setting::kListenPassRead, REG_BINARY, blob.data(),
                               static_cast<uint32_t>(blob.size()));
    }
  }
  if (!err) {
    if (autoStart) err = store.WriteDword(setting::kListenAutoStart, 1);
    else store.DeleteSetting(setting::kListenAutoStart);
  }
  if (storeError) *storeError = err;
  return 0;
}

void RemoteManager::RefreshFirewallRule() {
  std::string program = options_.programPath;
  if (program.empty()) {
    std::error_code ec;
    program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  const std::string name = kFirewallRuleName;
  const std::string del = "netsh advfirewall firewall delete rule name=\"" + name + "\" program=\"" + program + "\"";
  const std::string add = "netsh advfirewall firewall add rule name=\"" + name + "\" dir=in program=\"" + program +
                          "\" action=allow enable=yes";
  // Neither command is waited for by the server, and their results are not looked at; a small
  // thread reaps them so they leave no zombies.
  std::thread([del, add] {
    pid_t pid = 0;
    uint32_t code = 0;
    if (StartCommandLine(del, {}, true, &pid) == ERROR_SUCCESS) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pid_t second = 0;
      bool started = StartCommandLine(add, {}, true, &second) == ERROR_SUCCESS;
      if (WaitForProcess(pid, kWaitInfinite, &code)) {
      }
      if (started && WaitForProcess(second, kWaitInfinite, &code)) {
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (StartCommandLine(add, {}, true, &pid) == ERROR_SUCCESS && WaitForProcess(pid, kWaitInfinite, &code)) {
      }
    }
  }).detach();
}

WinError RemoteManager::Start() {
  std::lock_guard lock(lock_);
  if (listenSocket_ >= 0) return ERROR_ALREADY_EXISTS;
  if (AllZero(readWrite_, sizeof readWrite_)) return kErrorNoServerPassword;
  if (options_.firewallRule) RefreshFirewallRule();
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return SocketError(errno);
  // Connections this server ended wait in TIME-WAIT on the port: a restart must still listen.
  int reuse = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    WinError err = SocketError(errno);
    close(s);
    return err;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = options_.listenAddress ? options_.listenAddress : htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, SOMAXCONN) != 0) {
    WinError err = SocketError(errno);
    close(s);
    return err;
  }
  socklen_t len = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &len);
  boundPort_ = ntohs(address.sin_port);
  listenSocket_ = s;
  listening_ = true;
  uint64_t drain;
  while (read(wakeEvent_, &drain, sizeof drain) > 0) {
  }
  listener_ = std::thread([this] { ListenerMain(); });
  return ERROR_SUCCESS;
}

bool RemoteManager::Listening() const { return listening_; }

void RemoteManager::ListenerMain() {
  for (;;) {
    pollfd fds[2] = {{listenSocket_, POLLIN, 0}, {wakeEvent_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[1].revents) {
      uint64_t count;
      while (read(wakeEvent_, &count, sizeof count) > 0) {
      }
      for (auto& notice : inbox_->Take()) HandleServerNotice(notice);
      if (!listening_) break;
    }
    if (fds[0].revents & POLLIN) AcceptOne();
  }
}

void RemoteManager::AcceptOne() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int s = accept4(listenSocket_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (s < 0) return;
  std::unique_ptr<RemoteServerConnection> dropped;  // stopped outside the lock (it may wait for it)
  std::lock_guard lock(lock_);
  // Peers that have not authenticated yet are cheap to make: each address gets a small share
  // of places for them, and a full server lets the oldest of them go for a newcomer, so that
  // silent or stalling peers cannot keep real clients out. One that has not even sent its Hello
  // goes first: a real client whose password proof is under way (slow on a slow PC) must not
  // lose its place to silent peers that reconnect faster than it can finish.
  size_t fromPeer = 0;
  auto oldestUnauthenticated = accepted_.end();
  auto oldestSilent = accepted_.end();
  for (auto it = accepted_.begin(); it != accepted_.end(); ++it) {
    if (!(*it)->Running() || (*it)->Admitted()) continue;
    if ((*it)->PeerAddress() == peer.sin_addr.s_addr) ++fromPeer;
    if (oldestUnauthenticated == accepted_.end()) oldestUnauthenticated = it;
    if (oldestSilent == accepted_.end() && (*it)->ConnectionKind() == RemoteConnection::Kind::None) oldestSilent = it;
  }
  if (oldestSilent != accepted_.end()) oldestUnauthenticated = oldestSilent;
  if (fromPeer >= options_.maxUnauthenticatedPerAddress) {
    close(s);
    return;
  }
  if (accepted_.size() >= options_.maxConnections) {
    if (oldestUnauthenticated == accepted_.end()) {
      close(s);  // every place is a client's: more peers than a server lends to at once
      return;
    }
    dropped = std::move(*oldestUnauthenticated);
    accepted_.erase(oldestUnauthenticated);
  }
  uint32_t controls = 0;
  // Connections that have ended but wait for their removal do not count.
  for (auto& c : accepted_)
    if (c->ConnectionKind() == RemoteConnection::Kind::Control && c->Running()) ++controls;
  auto connection = std::make_unique<RemoteServerConnection>(this, inbox_.get(), options_.timers, readWrite_,
                                                             readOnly_, controls);
  RemoteServerConnection* raw = connection.get();
  accepted_.push_back(std::move(connection));
  if (!raw->Attach(s, peer)) accepted_.pop_back();
}

void RemoteManager::HandleServerNotice(const RemoteNotice& notice) {
  if (notice.message != WM_REMOTE_EVENT) return;
  if (notice.code != kConnectionClosed && notice.code != kConnectionFailed) return;
  std::unique_ptr<RemoteServerConnection> ended;
  {
    std::lock_guard lock(lock_);
    for (auto it = accepted_.begin(); it != accepted_.end(); ++it) {
      if (it->get() == notice.connection) {
        ended = std::move(*it);
        accepted_.erase(it);
        break;
      }
    }
  }
  ended.reset();  // joins its finished worker
}

void RemoteManager::StopServer() {
  std::list<std::unique_ptr<RemoteServerConnection>> stopping;
  {
    std::lock_guard lock(lock_);
    if (listenSocket_ >= 0) {
      listening_ = false;
      uint64_t one = 1;
      while (write(wakeEvent_, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }
  if (listener_.joinable()) listener_.join();
  {
    std::lock_guard lock(lock_);
    if (listenSocket_ >= 0) close(listenSocket_);
    listenSocket_ = -1;
    boundPort_ = 0;
    stopping.swap(accepted_);
  }
  // Stopped outside the manager lock: a worker may be waiting for it (data admission).
  for (auto& c : stopping) c->Stop();
  stopping.clear();
  inbox_->Take();  // notices of connections that are gone
}

size_t RemoteManager::AcceptedCount() {
  std::lock_guard lock(lock_);
  return accepted_.size();
}

size_t RemoteManager::ClientCount() {
  std::lock_guard lock(lock_);
  size_t count = 0;
  for (auto& c : accepted_)
    if (c->ConnectionKind() == RemoteConnection::Kind::Control && c->Authenticated()) ++count;
  return count;
}

void RemoteManager::AnnounceVolumesChanged() {
  std::lock_guard lock(lock_);
  for (auto& c : accepted_)
    if (c->ConnectionKind() == RemoteConnection::Kind::Control && c->Authenticated())
      c->SendMessage(RemoteMessage::VolumesChanged);
}

bool RemoteManager::RemoteWriterQuery(uint32_t diskNumber, uint64_t regionStart) {
  std::lock_guard lock(lock_);
  for (auto& c : accepted_) {
    if (c->ConnectionKind() != RemoteConnection::Kind::Data) continue;
    int state = c->WriterState(diskNumber, regionStart);
    if (state >= 0) return state == 1;
  }
  return false;
}

bool RemoteManager::DataConnectionAllowed(const RemoteServerConnection* data, uint32_t peerAddress,
                                          bool* controlReadWrite) {
  std::lock_guard lock(lock_);
  bool found = false;
  *controlReadWrite = false;
  for (auto& c : accepted_) {
    if (c.get() == data || c->ConnectionKind() != RemoteConnection::Kind::Control || !c->Authenticated() ||
        c->PeerAddress() != peerAddress)
      continue;
    found = true;
    if (!c->ReadOnly()) *controlReadWrite = true;
    break;
  }
  return found;
}

void RemoteManager::AddClient(std::unique_ptr<RemoteClientConnection> client) {
  std::lock_guard lock(lock_);
  clients_.push_back(std::move(client));
}

bool RemoteManager::RemoveClient(RemoteConnection* client) {
  std::unique_ptr<RemoteClientConnection> removed;
  {
    std::lock_guard lock(lock_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->get() == client) {
        removed = std::move(*it);
        clients_.erase(it);
        break;
      }
    }
  }
  if (!removed) return false;
  removed->Stop();
  return true;
}

RemoteClientConnection* RemoteManager::FindClient(const std::string& address, uint32_t port) {
  std::lock_guard lock(lock_);
  for (auto& c : clients_)
    if (strcasecmp(c->PeerAddressText().c_str(), address.c_str()) == 0 && c->PeerPort() == port) return c.get();
  return nullptr;
}

void RemoteManager::StopClients() {
  std::list<std::unique_ptr<RemoteClientConnection>> stopping;
  {
    std::lock_guard lock(lock_);
    stopping.swap(clients_);
  }
  for (auto& c : stopping) c->Stop();
}

bool RemoteManager::HasClients() {
  std::lock_guard lock(lock_);
  return !clients_.empty();
}

// ---------------------------------------------------------------------------------------------
// One server connection

RemoteServerConnection::RemoteServerConnection(RemoteManager* manager, RemoteWindow* owner, const RemoteTimers& timers,
                                               const uint8_t readWrite[kPasswordFieldSize],
                                               const uint8_t readOnly[kPasswordFieldSize],
                                               uint32_t controlConnectionsAtAccept)
    : RemoteConnection(owner, WM_REMOTE_EVENT, timers), manager_(manager), controlAtAccept_(controlConnectionsAtAccept) {
  std::memcpy(readWrite_, readWrite, kPasswordFieldSize);
  std::memcpy(readOnlyPassword_, readOnly, kPasswordFieldSize);
}

RemoteServerConnection::~RemoteServerConnection() {
  StopAndJoin();
  SecureWipe(readWrite_, sizeof readWrite_);
  SecureWipe(readOnlyPassword_, sizeof readOnlyPassword_);
  SecureWipe(nonceA_, sizeof nonceA_);
  SecureWipe(nonceB_, sizeof nonceB_);
}

int RemoteServerConnection::WriterState(uint32_t diskNumber, uint64_t regionStart) {
  std::lock_guard lock(handlesLock_);
  for (auto& h : handles_)
    if (h->diskNumber == static_cast<int32_t>(diskNumber) && h->regionStart == regionStart) return h->readOnly ? 0 : 1;
  return -1;
}

// The answers still due go out and the disks written are synced while the socket is open; the
// handles go only after that.
void RemoteServerConnection::OnLoopEnded() {
  if (pipeline_) pipeline_->Finish();
  pipeline_.reset();
}

void RemoteServerConnection::OnConnectionEnded() {
  std::lock_guard lock(handlesLock_);
  handles_.clear();
}

bool RemoteServerConnection::OnConnected() {
  // A genuine client sends its Hello as soon as it is connected; a peer that does not holds a
  // place that real clients need, so the whole Hello must be in within a short limit.
  const uint32_t helloStart = TickCount();
  const uint32_t helloLimit = Timers().helloLimitMs;
  FrameHeaderWire header{};
  if (!ReceiveExactWithin(&header, sizeof header, helloLimit) ||
      header.type != static_cast<uint8_t>(RemoteMessage::Hello) || header.payloadLength != sizeof(HelloWire))
    return false;
  HelloWire hello{};
  const uint32_t spent = TickCount() - helloStart;
  if (spent >= helloLimit || !ReceiveExactWithin(&hello, sizeof hello, helloLimit - spent)) return false;
  peerVersion_ = hello.protocolVersion;
  const bool known = hello.protocolVersion == kControlProtocolVersion || hello.protocolVersion == kDataProtocolVersion;
  if (known) {
    if (hello.bytesPerSector % 512 != 0 || hello.diskNumber < 0 || hello.diskNumber > 127) return false;
    if (hello.protocolVersion == kControlProtocolVersion && hello.bytesPerSector == 0) {
      if (controlAtAccept_ > 0) {
        SendMessage(RemoteMessage::ServerBusy);
        return false;
      }
      kind_ = Kind::Control;
      if (!SendMessage(RemoteMessage::Hello, &hello, sizeof hello)) return false;
      return CheckAddress() && Authenticate();
    }
    if (hello.protocolVersion == kDataProtocolVersion && hello.bytesPerSector != 0) {
      if (hello.bytesPerSector < 0) return false;
      bool controlReadWrite = false;
      if (!manager_->DataConnectionAllowed(this, PeerAddress(), &controlReadWrite)) return false;
      RemoteMachine& machine = manager_->Machine();
      const uint32_t disk = static_cast<uint32_t>(hello.diskNumber);
      const uint32_t bps = static_cast<uint32_t>(hello.bytesPerSector);
      // The region must be the one of a secure volume this server lists: key check sector at
      // partition start + 1 MiB − one sector, inside the partition, with the disk's sector size.
      bool matches = false;
      bool inUseForWriting = false;
      {
        std::lock_guard mapLock(machine.DiskMapLock());
        auto record = std::make_unique<DiskRecord>();
        std::memset(record.get(), 0, sizeof *record);
        if (machine.ReadDisk(disk, record.get()) && record->header.bytesPerSector == bps) {
          for (uint32_t i = 0; i < record->recordCount && i < kMaxPartitionRecords && !matches; ++i) {
            PartitionRecord r = record->records[i];
            if (!r.partitionNumber || r.startingOffset > UINT64_MAX - kSecureHeaderAreaBytes ||
                r.partitionLength > UINT64_MAX - r.startingOffset || r.partitionLength < kSecureHeaderAreaBytes)
              continue;
            if (hello.regionStart != r.startingOffset + kSecureHeaderAreaBytes - bps) continue;
            // The data area (one sector after the key check sector, region length long) must
            // end inside the partition.
            if (hello.regionLength < 2ull * bps || hello.regionLength % bps ||
                hello.regionLength > r.startingOffset + r.partitionLength - hello.regionStart - bps)
              continue;
            matches = machine.ReadVolumeFields(*record, &r);
          }
        }
        std::vector<LocalMount> mounts;
        if (matches && machine.QueryMounts(&mounts) == 0) {
          for (auto& m : mounts)
            if (m.diskNumber == disk && m.regionStart == hello.regionStart && m.remoteAddress == 0 && m.readOnly != 1)
              inUseForWriting = true;
        }
      }
      if (!matches) return false;
      const bool readWrite = controlReadWrite && hello.readOnly != 1 && !inUseForWriting;
      auto handle = std::make_unique<RemoteDiskHandle>();
      if (machine.OpenDrive(disk, readWrite, &handle->drive)) return false;
      handle->diskNumber = hello.diskNumber;
      handle->bytesPerSector = bps;
      handle->regionStart = hello.regionStart;
      handle->regionLength = hello.regionLength;
      handle->readOnly = !readWrite;
      handle->inUse = true;
      readOnly_ = !readWrite;
      if (!readWrite) hello.readOnly = 1;
      BlockPipelineOptions pipelineOptions;
      pipelineOptions.syncQuietMs = Timers().syncQuietMs;
      pipeline_ = std::make_unique<BlockRequestPipeline>(
          [this](const uint8_t* frame, size_t length) { return Send(frame, length); }, pipelineOptions,
          &manager_->DiskSyncs());
      kind_ = Kind::Data;
      {
        std::lock_guard lock(handlesLock_);
        handles_.push_back(std::move(handle));
      }
      return SendMessage(RemoteMessage::Hello, &hello, sizeof hello);
    }
  }
  // A version this server does not speak, or a combination that is neither kind: answer with
  // ours and serve nothing.
  hello.protocolVersion = kControlProtocolVersion;
  return SendMessage(RemoteMessage::Hello, &hello, sizeof hello);
}

bool RemoteServerConnection::CheckAddress() {
  FrameHeaderWire header{};
  if (!ReceiveHeader(&header) || header.type != static_cast<uint8_t>(RemoteMessage::AddressCheck) ||
      header.payloadLength != sizeof(AddressCheckWire))
    return false;
  AddressCheckWire check{};
  if (!ReceiveExact(&check, sizeof check)) return false;
  bool samePc = false;
  if (PeerAddress() == check.targetAddress) {
    for (uint32_t own : manager_->Options().interfaces()) {
      if (!own) continue;
      for (uint32_t theirs : check.interfaces)
        if (theirs == own) samePc = true;
    }
  }
  return SendMessage(samePc ? RemoteMessage::SamePc : RemoteMessage::AddressAccepted);
}

bool RemoteServerConnection::Authenticate() {
  readOnly_ = true;
  KeyExchangeWire offer{};
  if (GatherRandomBytes(offer.nonce, 32, false) != 32 || GatherRandomBytes(offer.second, 32, false) != 32) return false;
  std::memcpy(nonceA_, offer.nonce, sizeof nonceA_);
  if (!SendMessage(RemoteMessage::KeyExchange, &offer, sizeof offer)) return false;
  FrameHeaderWire header{};
  if (!ReceiveHeader(&header) || header.type != static_cast<uint8_t>(RemoteMessage::KeyExchange) ||
      header.payloadLength != sizeof(KeyExchangeWire))
    return false;
  KeyExchangeWire answer{};
  if (!ReceiveExact(&answer, sizeof answer)) return false;
  std::memcpy(nonceB_, answer.nonce, sizeof nonceB_);
  uint8_t proof[kProofSize];
  bool granted = false;
  // No read-write password (or one that could not be opened) refuses everyone: an all-zero
  // field would otherwise be a password anybody knows.
  if (!AllZero(readWrite_, sizeof readWrite_) && MakePasswordProof(nonceA_, nonceB_, readWrite_, proof) &&
      ConstantTimeEqual(proof, answer.second, kProofSize)) {
    readOnly_ = false;
    granted = true;
  } else if (!AllZero(readWrite_, sizeof readWrite_) && !AllZero(readOnlyPassword_, sizeof readOnlyPassword_) &&
             MakePasswordProof(nonceA_, nonceB_, readOnlyPassword_, proof) &&
             ConstantTimeEqual(proof, answer.second, kProofSize)) {
    granted = true;
  }
  SecureWipe(proof, sizeof proof);
  if (!granted) {
    SendMessage(RemoteMessage::AccessDenied);
    return false;
  }
  authenticated_ = true;
  return SendMessage(readOnly_ ? RemoteMessage::GrantReadOnly : RemoteMessage::GrantReadWrite);
}

bool RemoteServerConnection::OnKeepAliveDue() {
  if (ConnectionKind() == Kind::Data) {
    TouchSend();
    return true;
  }
  return SendMessage(RemoteMessage::KeepAlive);
}

bool RemoteServerConnection::OnDataReadable() {
  FrameHeaderWire header{};
  if (!ReceiveHeader(&header)) return false;
  if (!RemotePayloadLengthAllowed(header.type, header.payloadLength)) return false;
  const auto type = static_cast<RemoteMessage>(header.type);
  if (type == RemoteMessage::KeepAlive) return true;
  switch (ConnectionKind()) {
    case Kind::Control:
      if (type == RemoteMessage::ListVolumes) return HandleListVolumes();
      if (type == RemoteMessage::ReadHeader) return HandleReadHeader();
      return false;
    case Kind::Data:
      if (type == RemoteMessage::ReadBlocks) return HandleReadBlocks();
      if (type == RemoteMessage::WriteBlocks) return HandleWriteBlocks(header.payloadLength);
      return false;
    default:
      return false;
  }
}

RemoteDiskHandle* RemoteServerConnection::FindHandle(uint32_t diskNumber, bool probe) {
  for (auto& h : handles_) {
    if (h->diskNumber != static_cast<int32_t>(diskNumber)) continue;
    if (probe) {
      // The device must still be there: a removed disk does not answer any more.
      std::unique_ptr<PhysicalDrive> check;
      if (manager_->Machine().OpenDrive(diskNumber, false, &check)) continue;
    }
    h->inUse = true;
    return h.get();
  }
  return nullptr;
}

bool RemoteServerConnection::HandleListVolumes() {
  RemoteMachine& machine = manager_->Machine();
  std::lock_guard mapLock(machine.DiskMapLock());
  std::vector<LocalMount> mounts;
  const uint32_t mountResult = machine.QueryMounts(&mounts);
  {
    std::lock_guard lock(handlesLock_);
    for (auto& h : handles_) h->inUse = false;
  }
  auto record = std::make_unique<DiskRecord>();
  for (uint32_t disk = 0; disk <= 127; ++disk) {
    std::memset(record.get(), 0, sizeof *record);
    if (!machine.ReadDisk(disk, record.get())) continue;
    const uint32_t count = std::min(uint32_t{record->recordCount}, kMaxPartitionRecords);
    const uint64_t bps = record->header.bytesPerSector;
    if (mountResult != kMountTableNotUsable) {
      for (uint32_t i = 0; i < count; ++i) {
        PartitionRecord& r = record->records[i];
        for (auto& m : mounts)
          if (m.diskNumber == disk && m.remoteAddress == 0 && r.startingOffset >= bps &&
              m.regionStart == r.startingOffset - bps + kSecureHeaderAreaBytes)
            r.driveLetter = static_cast<uint8_t>(m.letter);
      }
    }
    std::vector<uint64_t> headerOffsets;
    for (uint32_t i = 0; i < count; ++i) {
      PartitionRecord& r = record->records[i];
      if (machine.ReadVolumeFields(*record, &r)) {
        r.driveLetter = 0;
        headerOffsets.push_back(r.startingOffset + bps);
      }
    }
    if (headerOffsets.empty()) continue;

    std::lock_guard lock(handlesLock_);
    RemoteDiskHandle* handle = FindHandle(disk, true);
    std::unique_ptr<RemoteDiskHandle> opened;
    if (!handle) {
      opened = std::make_unique<RemoteDiskHandle>();
      if (machine.OpenDrive(disk, false, &opened->drive)) continue;
      opened->diskNumber = static_cast<int32_t>(disk);
      opened->bytesPerSector = static_cast<uint32_t>(bps);
      opened->readOnly = true;
      opened->inUse = true;
      handle = opened.get();
    }
    handle->headerOffsets = headerOffsets;
    auto entry = EncodeDiskEntry(*record);
    uint8_t& readOnlyByte = entry[offsetof(DiskHeader, readOnly)];
    if (readOnlyByte == 0) readOnlyByte = ReadOnly() ? 1 : 0;
    if (!SendMessage(RemoteMessage::DiskEntry, entry.data(), static_cast<uint32_t>(entry.size()))) return false;
    if (opened) handles_.push_back(std::move(opened));
  }
  const bool sent = SendMessage(RemoteMessage::ListEnd);
  std::lock_guard lock(handlesLock_);
  handles_.remove_if([](const std::unique_ptr<RemoteDiskHandle>& h) { return !h->inUse; });
  return sent;
}

bool RemoteServerConnection::HandleReadHeader() {
  ReadHeaderWire request{};
  if (!ReceiveExact(&request, sizeof request)) return false;
  std::lock_guard lock(handlesLock_);
  RemoteDiskHandle* handle = FindHandle(request.diskNumber, true);
  bool listed = false;
  if (handle)
    for (uint64_t offset : handle->headerOffsets)
      if (offset == request.byteOffset) listed = true;
  const uint32_t bps = handle ? handle->bytesPerSector : 0;
  if (!listed || bps < 512 || bps > 65536) return SendMessage(RemoteMessage::HeaderFailed);
  std::vector<uint8_t> sectors(3 * static_cast<size_t>(bps));
  if (!ReadAll(*handle, request.byteOffset, sectors.data(), static_cast<uint32_t>(sectors.size())))
    return SendMessage(RemoteMessage::HeaderFailed);
  HeaderDataWire reply{};
  reply.diskNumber = request.diskNumber;
  reply.byteOffset = request.byteOffset;
  std::memcpy(reply.firstSector, sectors.data(), 512);
  std::memcpy(reply.thirdSector, sectors.data() + 2 * static_cast<size_t>(bps), 512);
  return SendMessage(RemoteMessage::HeaderData, &reply, sizeof reply);
}

// Checked here as it comes off the stream; read, CRC'd and answered by the pipeline, in order.
bool RemoteServerConnection::HandleReadBlocks() {
  BlockRequestWire request{};
  if (!ReceiveExact(&request, sizeof request)) return false;
  RemoteDiskHandle* handle = nullptr;
  {
    std::lock_guard lock(handlesLock_);
    handle = FindHandle(request.diskNumber, false);
    if (handle && !BlockRequestInRegion(*handle, request.byteOffset, request.dataLength)) handle = nullptr;
  }
  return handle ? pipeline_->QueueRead(handle, request) : pipeline_->QueueAnswer(RemoteMessage::ReadFailed);
}

// Checked here as it comes off the stream; its CRC checked, written and answered by the
// pipeline, in order.
bool RemoteServerConnection::HandleWriteBlocks(uint32_t payloadLength) {
  BlockRequestWire request{};
  if (!ReceiveExact(&request, sizeof request)) return false;
  const uint32_t dataLength = payloadLength - static_cast<uint32_t>(sizeof request);
  // Bounded by the frame check above; filled completely by the receive.
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[dataLength]);
  if (!data || !ReceiveExact(data.get(), dataLength)) return false;
  RemoteDiskHandle* handle = nullptr;
  {
    std::lock_guard lock(handlesLock_);
    handle = FindHandle(request.diskNumber, false);
    if (handle && (handle->readOnly || !BlockRequestInRegion(*handle, request.byteOffset, dataLength)))
      handle = nullptr;
  }
  return handle ? pipeline_->QueueWrite(handle, request, std::move(data), dataLength)
                : pipeline_->QueueAnswer(RemoteMessage::WriteFailed);
}

}  // namespace kelvara
