// The login dialog: the password, the drive letter ("자동" or a free letter) and the three login
// options, drawn over the login model; "로그인" and Enter run the model's checks and do what its
// verdict says (stay open, clear and focus the password, or close).
#pragma once
#include "app/dialog_look.h"
#include "login/login_dialog.h"

class QCheckBox;
class QComboBox;

namespace kelvara {

class PasswordEdit;

// Control ids of the dialog.
inline constexpr int kLoginPasswordId = 1022;
inline constexpr int kLoginLetterId = 1018;
inline constexpr int kLoginFixedDiskId = 1040;
inline constexpr int kLoginReadOnlyId = 1041;
inline constexpr int kLoginTrayId = 1042;
inline constexpr int kLoginOkId = 1;
inline constexpr int kLoginDialogHeight = 300;

class LoginDialog : public SkinDialog {
  Q_OBJECT
 public:
  // request: filled by the model when the dialog closes with OK.
  LoginDialog(QWidget* parent, LoginDialogModel& model, LoginRequest* request);

  // Runs the dialog modally; how it closed.
  LoginDialogAction Run();

  PasswordEdit* Password() const { return password_; }
  QComboBox* Letters() const { return letters_; }
  QCheckBox* FixedDisk() const { return fixedDisk_; }
  QCheckBox* ReadOnly() const { return readOnly_; }
  QCheckBox* Tray() const { return tray_; }
  SkinButton* OkButton() const { return ok_; }

 protected:
  void PaintContents(QPainter& painter) override;
  void OnEnter() override;

 private:
  void OnOk();

  LoginDialogModel& model_;
  LoginRequest* request_;
  LoginDialogAction action_ = LoginDialogAction::kCloseCancelled;
  PasswordEdit* password_;
  QComboBox* letters_;
  QCheckBox* fixedDisk_;
  QCheckBox* readOnly_;
  QCheckBox* tray_;
  SkinButton* ok_;
};

}  // namespace kelvara
