// The connect dialog of "원격 연결" (resource 222) over RemoteConnectDialogModel: server address,
// port and password; "연결" and Enter run the model's checks and connect, the dialog closes as
// soon as the connection stands and hands it to the frame.
#pragma once
#include <memory>

#include "app/dialog_look.h"
#include "remote/remote_dialogs.h"

class QLineEdit;

namespace kelvara {

class PasswordEdit;

inline constexpr int kConnectButtonId = 1;

class ConnectDialog : public SkinDialog {
  Q_OBJECT
 public:
  // window: where the connection reports (the main frame).
  ConnectDialog(QWidget* parent, RemoteWindow* window, RemoteTimers timers = {});
  ~ConnectDialog() override;

  // Runs the dialog modally: the connection made, or null.
  std::unique_ptr<RemoteClientConnection> Run();

  QLineEdit* AddressEdit() const { return address_; }
  QLineEdit* PortEdit() const { return port_; }
  PasswordEdit* Password() const { return password_; }
  SkinButton* ConnectButton() const { return connect_; }

 protected:
  void PaintContents(QPainter& painter) override;
  void OnEnter() override;

 private:
  void OnConnect();
  QLineEdit* FieldOf(uint32_t control) const;

  RemoteWindow* window_;
  RemoteTimers timers_;
  RemoteConnectDialogModel model_;
  std::unique_ptr<RemoteClientConnection> connection_;
  QLineEdit* address_;
  QLineEdit* port_;
  PasswordEdit* password_;
  SkinButton* connect_;
};

}  // namespace kelvara
