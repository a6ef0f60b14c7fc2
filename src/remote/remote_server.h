// The remote server: the RemoteManager that listens, accepts and keeps the lists of server and
// client connections, the RemoteServerConnection that answers one peer, and the
// RemoteDiskHandle through which a connection reads and writes one physical disk.
//
// What this server lets a peer touch is bounded to the secure volumes it lists: a data
// connection is admitted only for the region of a secure volume (key check sector up to the
// end of its data area) on a disk with the disk's real sector size, its reads and writes stay
// sector-aligned inside that region after the key check sector, and ReadHeader reads only the
// header sector of a listed secure volume. Genuine peers ask for nothing else.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disk/disk_record.h"
#include "platform/physical_drive.h"
#include "platform/win_error.h"
#include "remote/remote_client.h"
#include "remote/remote_connection.h"
#include "remote/remote_server_pipeline.h"

namespace kelvara {

inline constexpr uint64_t kSecureHeaderAreaBytes = 0x100000;
inline constexpr size_t kMaxServerPasswordBytes = 32;
inline constexpr uint32_t kMountTableNotUsable = 156;  // the driver device cannot be used
inline constexpr char kFirewallRuleName[] = "Kelvara.Remote";

// One mounted letter of the driver's mount table, as the server needs it.
struct LocalMount {
  char letter = 0;
  uint32_t diskNumber = 0;
  uint64_t regionStart = 0;
  uint32_t remoteAddress = 0;  // not 0: a volume served by another PC
  uint8_t readOnly = 0;
};

// What the server needs of this PC: the disk-map lock, the disk inventory, the header reader
// (no password) and the driver's mount table. LocalRemoteMachine is the real one.
class RemoteMachine {
 public:
  virtual ~RemoteMachine() = default;
  virtual std::mutex& DiskMapLock() = 0;
  // 0 or the driver-control result (156 when the device cannot be used).
  virtual uint32_t QueryMounts(std::vector<LocalMount>* mounts) = 0;
  // The inventory's record of the disk (zeroed first); false when no usable disk is there.
  virtual bool ReadDisk(uint32_t diskNumber, DiskRecord* record) = 0;
  // Runs the header reader without a password on one record of the disk and stores the secure
  // volume's fields (offsets 134 to 464) into it; true when it holds a secure volume.
  virtual bool ReadVolumeFields(const DiskRecord& disk, PartitionRecord* record) = 0;
  virtual WinError OpenDrive(uint32_t diskNumber, bool write, std::unique_ptr<PhysicalDrive>* out);
};

// The real machine: the disk inventory, the secure-header reader and a mount-table query.
class LocalRemoteMachine : public RemoteMachine {
 public:
  using MountQuery = std::function<uint32_t(std::vector<LocalMount>*)>;
  // mountQuery: reads the driver's mount table; empty: no driver (result 156).
  explicit LocalRemoteMachine(MountQuery mountQuery = {}, std::mutex* diskMapLock = nullptr);
  std::mutex& DiskMapLock() override { return *diskMapLock_; }
  uint32_t QueryMounts(std::vector<LocalMount>* mounts) override;
  bool ReadDisk(uint32_t diskNumber, DiskRecord* record) override;
  bool ReadVolumeFields(const DiskRecord& disk, PartitionRecord* record) override;

 private:
  MountQuery mountQuery_;
  std::mutex ownLock_;
  std::mutex* diskMapLock_;
};

class RemoteManager;

struct RemoteDiskHandle {
  std::mutex lock;  // held during each seek plus read or write
  std::unique_ptr<PhysicalDrive> drive;
  int32_t diskNumber = -1;
  bool inUse = false;
  uint32_t bytesPerSector = 0;
  uint64_t regionStart = 0;
  uint64_t regionLength = 0;
  bool readOnly = true;
  // Header sectors (partition start + one sector) of the secure volumes listed on this disk.
  std::vector<uint64_t> headerOffsets;
};

class RemoteServerConnection : public RemoteConnection {
 public:
  RemoteServerConnection(RemoteManager* manager, RemoteWindow* owner, const RemoteTimers& timers,
                         const uint8_t readWrite[kPasswordFieldSize], const uint8_t readOnly[kPasswordFieldSize],
                         uint32_t controlConnectionsAtAccept);
  ~RemoteServerConnection() override;

  bool Authenticated() const { return authenticated_; }
  // Through its handshake as a client: an authenticated control connection or a data
  // connection admitted for a volume. A control client counts from the moment its grant is
  // decided, before the grant is sent: one that has its answer is never taken for a peer still on
  // its way in.
  bool Admitted() const { return (HandshakeSucceeded() || authenticated_) && ConnectionKind() != Kind::None; }
  // For the first handle of this connection on that disk at that region start: 1 when it was
  // opened for writing, 0 when read-only; -1 when there is none.
  int WriterState(uint32_t diskNumber, uint64_t regionStart);

 protected:
  bool OnConnected() override;
  bool OnDataReadable() override;
  bool OnKeepAliveDue() override;
  void OnLoopEnded() override;
  void OnConnectionEnded() override;

 private:
  bool CheckAddress();
  bool Authenticate();
  bool HandleListVolumes();
  bool HandleReadHeader();
  bool HandleReadBlocks();
  bool HandleWriteBlocks(uint32_t payloadLength);
  RemoteDiskHandle* FindHandle(uint32_t diskNumber, bool probe);

  RemoteManager* manager_;
  uint8_t readWrite_[kPasswordFieldSize];
  uint8_t readOnlyPassword_[kPasswordFieldSize];
  uint8_t nonceA_[16] = {};
  uint8_t nonceB_[16] = {};
  uint32_t controlAtAccept_;
  std::atomic<bool> authenticated_{false};
  std::mutex handlesLock_;
  std::list<std::unique_ptr<RemoteDiskHandle>> handles_;
  // A data connection's block requests, from its admission until its loop ends.
  std::unique_ptr<BlockRequestPipeline> pipeline_;
};

struct RemoteServerOptions {
  RemoteTimers timers;
  InterfaceLister interfaces;       // the server's own addresses (default: the system's)
  size_t maxConnections = 8;        // accepted connections at once (see AcceptOne)
  size_t maxUnauthenticatedPerAddress = 2;  // connections of one address not through their handshake
  bool firewallRule = true;         // refresh the firewall rule through netsh on start
  std::string programPath;          // the program the rule names (default: this executable)
  uint32_t listenAddress = 0;       // network order; 0: every address of the machine
};

class RemoteManager {
 public:
  // mainWindow receives what the client connections report; machine serves the disks.
  RemoteManager(RemoteWindow* mainWindow, RemoteMachine* machine, RemoteServerOptions options = {});
  ~RemoteManager();
  RemoteManager(const RemoteManager&) = delete;
  RemoteManager& operator=(const RemoteManager&) = delete;

  // Settings ListenPort, ListenPass, ListenPassRead into the manager. A plain string found
  // under a password name is taken as the password and replaced by its protected form at once.
  // Returns false when the read-write password is missing or cannot be opened.
  bool LoadSettings();
  // ListenAutoStart > 0.
  static bool AutoStartWanted();
  void SetPort(uint16_t port);  // 0: any free port (tests)
  uint16_t Port() const { return port_; }
  // Both password fields (ANSI bytes, cut at 32). An empty read-write password stops nothing
  // but refuses every authentication and keeps the server from starting.
  void SetPasswords(const void* readWrite, size_t readWriteLength, const void* readOnly, size_t readOnlyLength);
  bool HasReadWritePassword() const;

  // Starts listening: ERROR_SUCCESS; ERROR_ALREADY_EXISTS when it already listens;
  // kErrorNoServerPassword when no read-write password is set (the server never listens
  // without one); the bind or listen failure (WSAEADDRINUSE 10048, WSAEACCES 10013).
  WinError Start();
  bool Listening() const;
  uint16_t BoundPort() const { return boundPort_; }
  // Closes the listening socket and stops and destroys every accepted connection.
  void StopServer();
  size_t AcceptedCount();
  // Established (authenticated) control connections: the clients a status report counts.
  size_t ClientCount();
  // VolumesChanged to every established control connection.
  void AnnounceVolumesChanged();
  // True when a data connection on this disk and region start writes to it.
  bool RemoteWriterQuery(uint32_t diskNumber, uint64_t regionStart);
  // The disk syncs of every data connection so far: a client's writes are on the disk once
  // unsyncedWrites is back to 0.
  DiskSyncCounters& DiskSyncs() { return diskSyncs_; }

  // The client list (one connection at most is used by the program).
  void AddClient(std::unique_ptr<RemoteClientConnection> client);
  // Stops, removes and destroys a client connection; false when it is not in the list.
  bool RemoveClient(RemoteConnection* client);
  RemoteClientConnection* FindClient(const std::string& address, uint32_t port);
  void StopClients();
  bool HasClients();

  // Used by server connections.
  RemoteMachine& Machine() { return *machine_; }
  const RemoteServerOptions& Options() const { return options_; }
  // The access a data connection from peerAddress gets, or false to refuse it: it needs an
  // authenticated control connection from that address.
  bool DataConnectionAllowed(const RemoteServerConnection* data, uint32_t peerAddress, bool* controlReadWrite);

 private:
  class Inbox;
  void ListenerMain();
  void AcceptOne();
  void HandleServerNotice(const RemoteNotice& notice);
  void RefreshFirewallRule();

  RemoteWindow* mainWindow_;
  RemoteMachine* machine_;
  RemoteServerOptions options_;
  std::unique_ptr<Inbox> inbox_;
  mutable std::recursive_mutex lock_;  // guards both lists
  int listenSocket_ = -1;
  int wakeEvent_ = -1;
  std::thread listener_;
  std::atomic<bool> listening_{false};
  uint16_t port_ = kDefaultRemotePort;
  uint16_t boundPort_ = 0;
  uint8_t readWrite_[kPasswordFieldSize] = {};
  uint8_t readOnly_[kPasswordFieldSize] = {};
  std::list<std::unique_ptr<RemoteServerConnection>> accepted_;
  std::list<std::unique_ptr<RemoteClientConnection>> clients_;
  DiskSyncCounters diskSyncs_;
};

// One stored server password (ListenPass or ListenPassRead) in the 32-byte field form: a
// protected binary, or a plain string that is protected right away. False when the value is
// absent or cannot be opened; the field is zeroed then. (The settings dialog shows them masked.)
bool LoadPasswordSetting(const char* name, uint8_t field[kPasswordFieldSize]);

inline constexpr WinError kErrorNoServerPassword = 1326;  // ERROR_LOGON_FAILURE: no usable password

// The settings dialog's save: validates as the dialog does and stores the settings. Returns 0
// when saved, else the message the dialog shows: 457 (port), 338 (empty read-write password)
// or kEqualPasswordsMessage (both passwords equal); nothing is saved then.
inline constexpr uint32_t kEqualPasswordsMessage = 0xFFFFFFFF;
uint32_t SaveServerSettings(uint32_t port, const std::string& readWrite, const std::string& readOnly,
                            bool autoStart, WinError* storeError = nullptr);

}  // namespace kelvara
