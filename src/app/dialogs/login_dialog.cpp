// The login dialog over LoginDialogModel.
#include "app/dialogs/login_dialog.h"

#include <QCheckBox>
#include <QComboBox>

#include "app/dialogs/dialog_support.h"
#include "app/dialogs/password_edit.h"
#include "app/skin_button.h"

namespace kelvara {

namespace {
// Builds a modal login window from child widgets and carries values between them and the model.
// The constructor fills the widgets from the model; OnOk writes them back, lets the model judge
// them and carries out the verdict, and Run hands the caller the action OnOk left behind. The
// labels are painted rather than being widgets, so a field that is moved needs its label moved
// too.
constexpr int kLabelX = 45;
constexpr int kFieldX = 150;
constexpr uint32_t kMsgPasswordLabel = 335;  // "비밀번호"
constexpr uint32_t kMsgLetterLabel = 401;    // "드라이브 레터"
}  // namespace

LoginDialog::LoginDialog(QWidget* parent, LoginDialogModel& model, LoginRequest* request)
    : SkinDialog(parent, kLoginDialogHeight, kMsgLoginTitle), model_(model), request_(request) {
  const int h = HeaderHeight();
  password_ = new PasswordEdit(this, kVolumePasswordBytes);
  RegisterControl(password_, kLoginPasswordId);
  password_->setGeometry(kFieldX, h + 24, 230, 22);

  letters_ = new QComboBox(this);
  RegisterControl(letters_, kLoginLetterId);
  letters_->setGeometry(kFieldX, h + 59, 100, 22);
  for (const std::string& item : model.LetterItems()) letters_->addItem(QString::fromStdString(item));
  // The index counts the items added just above, so it must be set after the loop; OnOk hands the
  // same kind of index back to SelectLetter.
  letters_->setCurrentIndex(model.SelectedLetterIndex());

  // Rows are 25 pixels apart: rows 0, 1 and 2 land at h + 100, h + 125 and h + 150.
  auto box = [this, h](int id, uint32_t textId, int row, bool checked) {
    auto* check = new QCheckBox(CatalogueText(textId), this);
    RegisterControl(check, id);
    check->setGeometry(kFieldX, h + 100 + row * 25, 260, 18);
    check->setChecked(checked);
    return check;
  };
  fixedDisk_ = box(kLoginFixedDiskId, kMsgFixedDiskBox, 0, model.fixedDiskChecked);
  readOnly_ = box(kLoginReadOnlyId, kMsgReadOnlyBox, 1, model.readOnlyChecked);
  readOnly_->setEnabled(model.ReadOnlyBoxEnabled());
  tray_ = box(kLoginTrayId, kMsgTrayBox, 2, model.trayChecked);

  ok_ = AddActionButton(kLoginOkId, kMsgLoginTitle);
  SkinButton* cancel = AddActionButton(kCancelButtonId, kMsgCancel);
  PlaceActionButtonPair(ok_, cancel, width(), height() - 64);
  connect(ok_, &QAbstractButton::clicked, this, [this] { OnOk(); });
  CentreWindow();
  password_->setFocus();
}

LoginDialogAction LoginDialog::Run() {
  // Reset before each run, so a close that bypasses OnOk reports a cancel even after an earlier
  // OK.
  action_ = LoginDialogAction::kCloseCancelled;
  exec();
  password_->Wipe();
  return action_;
}

void LoginDialog::PaintContents(QPainter& painter) {
  const int h = HeaderHeight();
  DrawDialogText(painter, kLabelX, h + 28, CatalogueText(kMsgPasswordLabel));
  DrawDialogText(painter, kLabelX, h + 63, CatalogueText(kMsgLetterLabel));
}

void LoginDialog::OnEnter() { OnOk(); }

void LoginDialog::OnOk() {
  {
    size_t length = 0;
    // The buffer lives only to the end of this block, so it is gone before the model's checks run.
    SecureBuffer ansi = password_->AnsiText(&length);
    model_.SetPassword(std::string_view(reinterpret_cast<const char*>(ansi.Data()), length));
  }
  model_.SelectLetter(letters_->currentIndex());
  model_.fixedDiskChecked = fixedDisk_->isChecked();
  model_.SetReadOnlyChecked(readOnly_->isChecked());
  model_.trayChecked = tray_->isChecked();
  const LoginDialogVerdict verdict = model_.OnOk(request_);
  // Cleared whatever the verdict; a retry reads the password again from the edit, which keeps its
  // text unless the verdict wipes it.
  model_.ClearPassword();
  switch (verdict.action) {
    case LoginDialogAction::kStayOpen:
      if (verdict.clearPassword) password_->Wipe();
      if (verdict.focusPassword) password_->setFocus();
      return;
    case LoginDialogAction::kCloseOk:
      action_ = LoginDialogAction::kCloseOk;
      password_->Wipe();
      accept();
      return;
    case LoginDialogAction::kCloseCancelled:
      action_ = LoginDialogAction::kCloseCancelled;
      password_->Wipe();
      reject();
      return;
  }
}

}  // namespace kelvara
