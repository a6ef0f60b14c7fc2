// The client side of a control connection (see remote_client.h).
#include "remote/remote_client.h"

#include <cstring>

#include "platform/net_interfaces.h"
#include "remote/remote_auth.h"
#include "securevol/random_source.h"
#include "securevol/secure_memory.h"

namespace kelvara {

RemoteClientConnection::RemoteClientConnection(RemoteWindow* owner, const void* password, size_t passwordLength,
                                               const RemoteTimers& timers, InterfaceLister interfaces)
    : RemoteConnection(owner, WM_REMOTE_EVENT, timers), interfaces_(std::move(interfaces)) {
  MakePasswordField(password, passwordLength, password_);
  if (!interfaces_) interfaces_ = ListInterfaceAddresses;
}

RemoteClientConnection::~RemoteClientConnection() {
  StopAndJoin();
  SecureWipe(password_, sizeof password_);
}

bool RemoteClientConnection::OnConnected() {
  HelloWire hello{};
  hello.protocolVersion = kControlProtocolVersion;
  if (!SendMessage(RemoteMessage::Hello, &hello, sizeof hello)) return false;

  FrameHeaderWire header{};
  if (!ReceiveHeader(&header)) return false;
  if (header.type == static_cast<uint8_t>(RemoteMessage::ServerBusy)) {
    serverBusy_ = true;
    return false;
  }
  if (header.type != static_cast<uint8_t>(RemoteMessage::Hello) || header.payloadLength != sizeof(HelloWire))
    return false;
  HelloWire reply{};
  if (!ReceiveExact(&reply, sizeof reply)) return false;
  peerVersion_ = reply.protocolVersion;
  if (reply.protocolVersion != kControlProtocolVersion) return false;

  AddressCheckWire check{};
  check.targetAddress = PeerAddress();
  auto own = interfaces_();
  for (size_t i = 0; i < own.size() && i < kMaxAddressCheckInterfaces; ++i) check.interfaces[i] = own[i];
  if (!SendMessage(RemoteMessage::AddressCheck, &check, sizeof check)) return false;
  if (!ReceiveHeader(&header)) return false;
  if (header.type != static_cast<uint8_t>(RemoteMessage::AddressAccepted)) {
    samePc_ = true;
    return false;
  }
  if (header.payloadLength != 0) return false;

  if (!Authenticate()) return false;
  Post(WM_APP_FRAME_COMMAND, kFrameRefresh);
  return true;
}

bool RemoteClientConnection::Authenticate() {
  FrameHeaderWire header{};
  if (!ReceiveHeader(&header) || header.type != static_cast<uint8_t>(RemoteMessage::KeyExchange) ||
      header.payloadLength != sizeof(KeyExchangeWire))
    return false;
  KeyExchangeWire server{};
  if (!ReceiveExact(&server, sizeof server)) return false;
  KeyExchangeWire answer{};
  if (GatherRandomBytes(answer.nonce, sizeof answer.nonce, false) != sizeof answer.nonce) return false;
  // A = S[0..15], B = C[0..15]. The typed password is replaced by its proof at once.
  if (!MakePasswordProof(server.nonce, answer.nonce, password_, answer.second)) return false;
  std::memcpy(password_, answer.second, kPasswordFieldSize);
  if (!SendMessage(RemoteMessage::KeyExchange, &answer, sizeof answer)) return false;
  if (!ReceiveHeader(&header)) return false;
  if (header.type == static_cast<uint8_t>(RemoteMessage::GrantReadWrite) && header.payloadLength == 0) {
    readOnly_ = false;
    return true;
  }
  if (header.type == static_cast<uint8_t>(RemoteMessage::GrantReadOnly) && header.payloadLength == 0) {
    readOnly_ = true;
    return true;
  }
  authFailed_ = true;
  return false;
}

void RemoteClientConnection::PostToLoginWindow(std::vector<uint8_t> buffer) {
  RemoteWindow* window = loginWindow_.load();
  if (!window) return;  // nobody waits: the answer is dropped
  RemoteNotice notice;
  notice.message = WM_APP_HEADER_REPLY;
  notice.code = kHeaderReplyTag;
  notice.connection = this;
  notice.buffer = std::move(buffer);
  window->PostRemote(std::move(notice));
}

bool RemoteClientConnection::OnDataReadable() {
  FrameHeaderWire header{};
  if (!ReceiveHeader(&header)) return false;
  // Every length is bounded by its type before anything is allocated.
  if (!RemotePayloadLengthAllowed(header.type, header.payloadLength)) return false;
  switch (static_cast<RemoteMessage>(header.type)) {
    case RemoteMessage::KeepAlive:
      return true;
    case RemoteMessage::DiskEntry: {
      std::vector<uint8_t> note(kDiskNoteHeaderSize + header.payloadLength);
      if (!ReceiveExact(note.data() + kDiskNoteHeaderSize, header.payloadLength)) return false;
      DiskRecord check;
      if (!DecodeDiskEntry(note.data() + kDiskNoteHeaderSize, header.payloadLength, &check))
        return true;  // a record the client cannot use is dropped; the stream stays in step
      const std::string& address = PeerAddressText();
      std::memcpy(note.data(), address.data(), std::min(address.size(), size_t{15}));
      uint32_t port = PeerPort();
      std::memcpy(note.data() + kDiskNoteAddressSize, &port, sizeof port);
      uint8_t& readOnlyByte = note[kDiskNoteHeaderSize + offsetof(DiskHeader, readOnly)];
      if (readOnlyByte == 0) readOnlyByte = ReadOnly() ? 1 : 0;
      Post(WM_REMOTE_EVENT, kRemoteDiskArrived, std::move(note));
      return true;
    }
    case RemoteMessage::ListEnd:
      Post(WM_REMOTE_EVENT, kRemoteListDone);
      return true;
    case RemoteMessage::HeaderData: {
      std::vector<uint8_t> reply(kHeaderReplySize);
      if (!ReceiveExact(reply.data() + kHeaderReplyOffset, sizeof(HeaderDataWire))) return false;
      PostToLoginWindow(std::move(reply));
      return true;
    }
    case RemoteMessage::HeaderFailed:
      PostToLoginWindow({});
      return true;
    case RemoteMessage::VolumesChanged:
      Post(WM_APP_FRAME_COMMAND, kFrameRefresh);
      return true;
    default:
      return false;
  }
}

bool RemoteClientConnection::FetchHeader(uint32_t diskNumber, uint64_t byteOffset) {
  ReadHeaderWire request{diskNumber, byteOffset};
  return SendMessage(RemoteMessage::ReadHeader, &request, sizeof request);
}

bool RemoteClientConnection::RequestVolumeList() { return SendMessage(RemoteMessage::ListVolumes); }

uint32_t ClientFailureMessage(const RemoteClientConnection& c, uint32_t* caption) {
  uint32_t title = 0, text = 0;
  if (c.ServerBusy()) title = 93, text = 460;
  else if (c.PeerVersion() != kControlProtocolVersion) title = 447, text = 453;
  else if (c.SamePc()) title = 93, text = 461;
  else if (c.AuthenticationFailed()) title = 93, text = 345;
  if (caption) *caption = title;
  return text;
}

bool ReadDiskNote(const std::vector<uint8_t>& note, RemoteDiskNoteView* view) {
  if (note.size() < kDiskNoteHeaderSize + kDiskPartSize) return false;
  const char* text = reinterpret_cast<const char*>(note.data());
  view->serverAddress.assign(text, strnlen(text, kDiskNoteAddressSize));
  std::memcpy(&view->serverPort, note.data() + kDiskNoteAddressSize, sizeof view->serverPort);
  view->entry = note.data() + kDiskNoteHeaderSize;
  view->entryLength = static_cast<uint32_t>(note.size() - kDiskNoteHeaderSize);
  return true;
}

}  // namespace kelvara
