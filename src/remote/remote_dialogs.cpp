// Dialog models of the remote client and server (see remote_dialogs.h).
#include "remote/remote_dialogs.h"

#include "platform/registry_store.h"
#include "securevol/secure_memory.h"

namespace kelvara {

void RemoteConnectDialogModel::Open() {
  RegistryStore store;
  uint32_t value = 0;
  address.clear();
  port.clear();
  if (store.ReadDword(setting::kServerIP, &value) && value != 0) address = DottedAddress(value);
  if (store.ReadDword(setting::kServerPort, &value) && value != 0) port = std::to_string(value);
}

DialogVerdict RemoteConnectDialogModel::Connect(RemoteWindow* window, std::unique_ptr<RemoteClientConnection>* out,
                                                const RemoteTimers& timers) {
  struct WipePassword {
    std::string& p;
    ~WipePassword() {
      SecureWipe(p.data(), p.size());
      p.clear();
    }
  } wipe{password};
  DialogVerdict v;
  uint32_t target = 0;
  if (address.empty()) {
    v.message = 449, v.caption = 447, v.focus = kControlServerAddress;
    return v;
  }
  uint32_t portNumber = 0;
  bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (digits) portNumber = static_cast<uint32_t>(std::stoul(port));
  if (!digits || portNumber < 1 || portNumber > 65535) {
    v.message = 457, v.caption = 447, v.focus = kControlPort, v.clearField = true;
    port.clear();
    return v;
  }
  if (password.empty()) {
    v.message = 338, v.caption = 341, v.focus = kControlPassword;
    return v;
  }
  if (!ParseDottedAddress(address, &target)) {
    v.message = 449, v.caption = 447, v.focus = kControlServerAddress;
    return v;
  }
  if (address == "127.0.0.1") {
    v.message = 461, v.caption = 341, v.focus = kControlServerAddress, v.clearField = true;
    address.clear();
    return v;
  }
  auto connection = std::make_unique<RemoteClientConnection>(window, password.data(),
                                                             std::min(password.size(), kPasswordFieldSize), timers);
  if (!connection->Connect(address, static_cast<uint16_t>(portNumber), 2, 3000, true)) {
    v.message = 448, v.caption = 447, v.focus = kControlPassword, v.clearField = true, v.argument = address;
    return v;
  }
  RegistryStore store;
  store.WriteDword(setting::kServerIP, target);
  store.WriteDword(setting::kServerPort, portNumber);
  *out = std::move(connection);
  return v;
}

}  // namespace kelvara
