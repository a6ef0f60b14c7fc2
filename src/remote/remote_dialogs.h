// The models behind the two remote dialogs (the GUI draws them; kelvaractl and tests use the
// models directly): the connect dialog of the client and the settings dialog of the server.
// Each step returns the catalogue message the dialog shows and the control that gets focus, in
// the order the dialog checks them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "remote/remote_client.h"

namespace kelvara {

// Controls of the connect dialog (resource 222) and the settings dialog (resource 226).
inline constexpr uint32_t kControlServerAddress = 1056;
inline constexpr uint32_t kControlPort = 1057;
inline constexpr uint32_t kControlPassword = 1060;
inline constexpr uint32_t kControlListenPassword = 1062;
inline constexpr uint32_t kControlListenPasswordRead = 1063;

struct DialogVerdict {
  uint32_t message = 0;     // 0: no message
  uint32_t caption = 0;     // title message
  uint32_t focus = 0;       // control that gets the focus
  bool clearField = false;  // the focused field is emptied
  std::string argument;     // what the message is formatted with (%s)
};

class RemoteConnectDialogModel {
 public:
  // Fields on opening: ServerIP (when present and not 0) as dotted text, ServerPort (when
  // present and not 0); empty otherwise.
  void Open();
  std::string address;   // dotted text, empty when the address control is empty
  std::string port;      // the port edit's digits
  std::string password;  // the typed password (ANSI), at most 32 characters

  // "연결": checks in order (449 empty address, 457 port, 338 empty password, 461 this PC),
  // then connects (2 attempts of 3000 ms); 448 with the address when the connect fails. On
  // success ServerIP/ServerPort are written and *out holds the connection (its handshake runs
  // on its own thread and reports to window). The password is wiped in every case.
  DialogVerdict Connect(RemoteWindow* window, std::unique_ptr<RemoteClientConnection>* out,
                        const RemoteTimers& timers = {});
};

}  // namespace kelvara
