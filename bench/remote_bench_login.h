// The benchmarks' control connection to a server on loopback: a raw-frame login with the
// read-write password, after which the server admits this PC's data connections.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "remote/remote_auth.h"
#include "remote/remote_protocol.h"
#include "securevol/random_source.h"

namespace kelvara {

// The connected, authenticated socket, or -1.
inline int LoginControlConnection(uint16_t port, const char* password, uint32_t passwordLength) {
  int control = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (control < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto frame = [&](RemoteMessage t, const void* p, uint32_t n) {
    auto f = MakeRemoteFrame(t, p, n);
    return send(control, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
  };
  auto receive = [&](std::vector<uint8_t>* payload) {
    uint8_t h[5];
    if (recv(control, h, 5, MSG_WAITALL) != 5) return -1;
    uint32_t n;
    std::memcpy(&n, h + 1, 4);
    if (n > 4096) return -1;
    payload->resize(n);
    if (n && recv(control, payload->data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return -1;
    return static_cast<int>(h[0]);
  };
  HelloWire hello{};
  hello.protocolVersion = kControlProtocolVersion;
  AddressCheckWire check{};
  check.targetAddress = htonl(INADDR_LOOPBACK);
  KeyExchangeWire answer{};
  uint8_t field[32];
  std::vector<uint8_t> p;
  bool ok = connect(control, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            frame(RemoteMessage::Hello, &hello, sizeof hello) && receive(&p) == 1 &&
            frame(RemoteMessage::AddressCheck, &check, sizeof check) && receive(&p) == 2 && receive(&p) == 24 &&
            p.size() == 64;
  if (ok) {
    GatherRandomBytes(answer.nonce, 32, false);
    MakePasswordField(password, passwordLength, field);
    MakePasswordProof(p.data(), answer.nonce, field, answer.second);
    ok = frame(RemoteMessage::KeyExchange, &answer, sizeof answer) && receive(&p) == 25;
  }
  if (!ok) {
    close(control);
    return -1;
  }
  return control;
}

}  // namespace kelvara
