// The client program's control connection to a remote server: the client handshake (Hello,
// address check, authentication), then the server's answers turned into notices for the main
// window: one RemoteDiskNote per DiskEntry, the end of a listing, header replies for the login
// dialog that waits for one, and refresh requests. What the connection learnt about a failed
// handshake (server busy, same PC, wrong password, the server's version) chooses the message
// the user sees (ClientFailureMessage).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "remote/remote_connection.h"

namespace kelvara {

// The record that carries one DiskEntry to the main window.
inline constexpr size_t kDiskNoteAddressSize = 16;
inline constexpr size_t kDiskNoteHeaderSize = 20;  // address text (16), port (4), then the entry
// A header reply buffer: 5 unused bytes, then the 1036-byte HeaderData payload.
inline constexpr size_t kHeaderReplySize = 5 + sizeof(HeaderDataWire);
inline constexpr size_t kHeaderReplyOffset = 5;

using InterfaceLister = std::function<std::vector<uint32_t>()>;

class RemoteClientConnection : public RemoteConnection {
 public:
  // password: the typed password bytes (ANSI), cut at 32. interfaces: the PC's own
  // addresses for the address check (default: the system's list).
  RemoteClientConnection(RemoteWindow* owner, const void* password, size_t passwordLength,
                         const RemoteTimers& timers = {}, InterfaceLister interfaces = {});
  ~RemoteClientConnection() override;

  bool ServerBusy() const { return serverBusy_; }
  bool SamePc() const { return samePc_; }
  bool AuthenticationFailed() const { return authFailed_; }

  // The one login window that waits for a header reply, or none (nullptr).
  void SetLoginWindow(RemoteWindow* window) { loginWindow_ = window; }
  // ReadHeader for disk number and byte offset; true when it was sent.
  bool FetchHeader(uint32_t diskNumber, uint64_t byteOffset);
  // ListVolumes; true when it was sent.
  bool RequestVolumeList();

 protected:
  bool OnConnected() override;
  bool OnDataReadable() override;

 private:
  bool Authenticate();
  void PostToLoginWindow(std::vector<uint8_t> buffer);

  uint8_t password_[kPasswordFieldSize];
  InterfaceLister interfaces_;
  std::atomic<bool> serverBusy_{false};
  std::atomic<bool> samePc_{false};
  std::atomic<bool> authFailed_{false};
  std::atomic<RemoteWindow*> loginWindow_{nullptr};
};

// The message a failed handshake shows, in this order: 460 (server busy), 453 (other protocol
// version, also when no Hello reply came: the recorded version is then 0), 461 (same PC), 345
// (wrong password); 0 when none applies. caption gets the title message id.
uint32_t ClientFailureMessage(const RemoteClientConnection& connection, uint32_t* caption);

// Reads the fields of a RemoteDiskNote.
struct RemoteDiskNoteView {
  std::string serverAddress;
  uint32_t serverPort = 0;
  const uint8_t* entry = nullptr;
  uint32_t entryLength = 0;
};
bool ReadDiskNote(const std::vector<uint8_t>& note, RemoteDiskNoteView* view);

}  // namespace kelvara
