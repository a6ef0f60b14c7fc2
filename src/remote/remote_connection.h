// One TCP stream of the remote protocol, as both ends share it: connect (client) or attach
// (server), whole-message sends under a send lock, exact receives with a time limit, and a
// worker thread that runs the handshake and then handles one message per readable event,
// sends keep-alives and ends the connection when the peer has been silent too long. What a
// connection says is decided by the derived classes (RemoteClientConnection,
// RemoteServerConnection) through the virtual operations.
//
// The worker reports to its owner (the main window, or whatever stands in for it) with posted
// notices; the owner destroys a connection after ConnectionClosed/ConnectionFailed or after
// Stop. The timers are set per connection so that tests can shorten them.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/frame_sink.h"
#include "remote/remote_protocol.h"

namespace kelvara {

inline constexpr uint32_t WM_REMOTE_ACCEPT = 0x87D0;
inline constexpr uint32_t WM_REMOTE_EVENT = 0x87D1;
inline constexpr uint32_t WM_APP_HEADER_REPLY = WM_APP + 1007;  // 0x83EF

// Notification codes of WM_REMOTE_EVENT.
enum RemoteEventCode : uint32_t {
  kConnectionReady = 1000,
  kConnectionClosed = 1002,
  kConnectionFailed = 1003,
  kRemoteListRequest = 1100,
  kRemoteDiskArrived = 1101,
  kRemoteListDone = 1102,
};
// wParam of WM_APP_HEADER_REPLY.
inline constexpr uint32_t kHeaderReplyTag = 14;

struct RemoteTimers {
  uint32_t waitSliceMs = 10000;      // longest wait of the worker between timer checks
  uint32_t keepAliveMs = 45000;      // a keep-alive is due after this long without a send
  uint32_t idleLimitMs = 100000;     // no complete receive for this long ends the connection
  uint32_t receiveLimitMs = 10000;   // one ReceiveExact gives up after this long
  uint32_t sendStallLimitMs = 30000; // a socket that stays unwritable this long ends the send
  uint32_t handshakeLimitMs = 30000; // the whole handshake must finish within this
  uint32_t helloLimitMs = 3000;      // server side: the peer's Hello must be in within this
  uint32_t syncQuietMs = 1000;       // server data connections: a written disk is synced after this long without a write
};

class RemoteConnection;

// A message posted to the owner: the window message, its code (notification code, wParam or
// frame command code), the connection it concerns and a buffer whose ownership passes with it
// (a RemoteDiskNote, a header reply, or nothing).
struct RemoteNotice {
  uint32_t message = 0;
  uint32_t code = 0;
  RemoteConnection* connection = nullptr;
  std::vector<uint8_t> buffer;
};

class RemoteWindow {
 public:
  virtual ~RemoteWindow() = default;
  // Never blocks on the notice's handling.
  virtual void PostRemote(RemoteNotice notice) = 0;
};

// A window stand-in for headless use and tests: a thread-safe queue of notices.
class RemoteNoticeQueue : public RemoteWindow {
 public:
  void PostRemote(RemoteNotice notice) override;
  // The next notice, waiting at most timeoutMs; none on timeout.
  std::optional<RemoteNotice> Wait(uint32_t timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<RemoteNotice> notices_;
};

class RemoteConnection {
 public:
  enum class Kind : uint8_t { None = 0, Control = 1, Data = 2 };

  RemoteConnection(RemoteWindow* owner, uint32_t notifyMessage, const RemoteTimers& timers);
  virtual ~RemoteConnection();
  RemoteConnection(const RemoteConnection&) = delete;
  RemoteConnection& operator=(const RemoteConnection&) = delete;

  // Client side: a TCP connection to address:port, each attempt waiting at most waitMs.
  bool Connect(const std::string& address, uint16_t port, int attempts, uint32_t waitMs, bool startThread);
  // Server side: takes an accepted socket (owned from now on) and its peer, starts the worker.
  bool Attach(int acceptedSocket, const sockaddr_in& peer);

  // A whole buffer under the send lock; false when the connection is closed or the send fails.
  bool Send(const void* data, size_t length);
  bool SendMessage(RemoteMessage type, const void* payload = nullptr, uint32_t length = 0);
  // Exactly n bytes, within the receive limit; false on timeout, peer close, error or Stop.
  bool ReceiveExact(void* buffer, size_t n);
  // The same within limitMs (and the receive limit) instead.
  bool ReceiveExactWithin(void* buffer, size_t n, uint32_t limitMs);
  // Reads and skips n bytes (bounded by the caller).
  bool Discard(size_t n);

  // Sets the stop event and waits for the worker to end. No notice is posted after a Stop.
  void Stop();

  bool Running() const { return running_.load(); }
  const std::string& PeerAddressText() const { return peerText_; }
  uint32_t PeerAddress() const { return peerAddress_; }  // network order
  uint16_t PeerPort() const { return peerPort_; }
  bool ReadOnly() const { return readOnly_.load(); }
  uint32_t PeerVersion() const { return peerVersion_.load(); }
  Kind ConnectionKind() const { return kind_.load(); }
  bool HandshakeSucceeded() const { return handshakeOk_.load(); }
  const RemoteTimers& Timers() const { return timers_; }

 protected:
  // Run on the worker thread, in this order of slots: connected (the handshake), data readable
  // (read and handle exactly one message), keep-alive due, connection ended.
  virtual bool OnConnected() = 0;
  virtual bool OnDataReadable() = 0;
  virtual bool OnKeepAliveDue();
  // After the message loop (or a failed handshake), before the connection ends: the socket is
  // still open and sends still go out.
  virtual void OnLoopEnded() {}
  virtual void OnConnectionEnded() {}

  // Derived destructors call this first, so that no virtual runs on a half-destroyed object.
  void StopAndJoin();
  void Post(uint32_t message, uint32_t code, std::vector<uint8_t> buffer = {});
  // Receives a frame header (within the receive limit).
  bool ReceiveHeader(FrameHeaderWire* header);
  // Restarts the keep-alive timer without sending (server data connections).
  void TouchSend();
  void StartHandshakeClock();
  void EndHandshakeClock();

  RemoteWindow* owner_;
  uint32_t notifyMessage_;
  RemoteTimers timers_;
  std::atomic<bool> readOnly_{true};
  std::atomic<uint32_t> peerVersion_{0};
  std::atomic<Kind> kind_{Kind::None};

 private:
  void StartWorker();
  void WorkerMain();
  void CloseSocketLocked();
  bool WaitFor(short events, uint32_t timeoutMs, bool* stopped);
  bool StopRequested() const;

  int socket_ = -1;
  int stopEvent_ = -1;  // eventfd: readable while the stop is requested
  std::mutex sendMutex_;
  std::thread worker_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> handshakeOk_{false};
  std::atomic<uint32_t> lastSend_{0};
  std::atomic<uint32_t> lastReceive_{0};
  std::atomic<bool> handshakeClock_{false};
  std::atomic<uint32_t> handshakeStart_{0};
  std::string peerText_;
  uint32_t peerAddress_ = 0;
  uint16_t peerPort_ = 0;
};

}  // namespace kelvara
