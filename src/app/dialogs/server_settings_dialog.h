// The remote server's settings dialog (resource 226): port, the read-write and the read-only
// password, the start-with-the-program box (written at once), and "서버 시작" / "서버 종료",
// which save the settings and start or stop the in-process server. Enter does nothing.
#pragma once
#include "app/dialog_look.h"

class QCheckBox;
class QLineEdit;

namespace kelvara {

class PasswordEdit;
class RemoteManager;

inline constexpr int kServerPortId = 1057;
inline constexpr int kServerPasswordId = 1062;
inline constexpr int kServerReadOnlyPasswordId = 1063;
inline constexpr int kServerAutoStartId = 1064;
inline constexpr int kServerStartId = 1026;
inline constexpr int kServerStopId = 1065;
inline constexpr int kServerSettingsHeight = 390;

class ServerSettingsDialog : public SkinDialog {
  Q_OBJECT
 public:
  ServerSettingsDialog(QWidget* parent, RemoteManager& manager);
  ~ServerSettingsDialog() override;

  QLineEdit* PortEdit() const { return port_; }
  PasswordEdit* ReadWritePassword() const { return readWrite_; }
  PasswordEdit* ReadOnlyPassword() const { return readOnly_; }
  QCheckBox* AutoStartBox() const { return autoStart_; }
  SkinButton* StartButton() const { return start_; }
  SkinButton* StopButton() const { return stop_; }

 protected:
  void PaintContents(QPainter& painter) override;

 private:
  // Both buttons: check and save the settings, then start (true) or stop the server.
  void SaveAndSwitch(bool start);
  void ShowServerState();

  RemoteManager& manager_;
  QLineEdit* port_;
  PasswordEdit* readWrite_;
  PasswordEdit* readOnly_;
  QCheckBox* autoStart_;
  SkinButton* start_;
  SkinButton* stop_;
};

}  // namespace kelvara
