// The connect dialog over RemoteConnectDialogModel.
#include "app/dialogs/connect_dialog.h"

#include <QApplication>
#include <QLineEdit>
#include <QRegularExpressionValidator>

#include "app/dark_edit.h"
#include "app/dialogs/dialog_support.h"
#include "app/dialogs/password_edit.h"
#include "app/gdi_compat.h"
#include "app/message_box.h"
#include "app/skin_button.h"

namespace kelvara {

namespace {
constexpr int kLabelX = 40;
constexpr int kFieldX = 150;
constexpr int kConnectHeight = 260;
constexpr uint32_t kMsgTitle = 447, kMsgAddress = 455, kMsgPort = 456, kMsgPassword = 335;
}  // namespace

ConnectDialog::ConnectDialog(QWidget* parent, RemoteWindow* window, RemoteTimers timers)
    : SkinDialog(parent, kConnectHeight, kMsgTitle), window_(window), timers_(timers) {
  const int h = HeaderHeight();
  model_.Open();
  address_ = new DarkEdit(this);
  RegisterControl(address_, kControlServerAddress);
  // The address control takes four dotted fields of digits.
  address_->setValidator(new QRegularExpressionValidator(
      QRegularExpression("[0-9]{1,3}(\\.[0-9]{0,3}){0,3}"), address_));
  address_->setGeometry(kFieldX, h + 21, 160, 22);
  address_->setText(QString::fromStdString(model_.address));
  port_ = new DarkEdit(this);
  RegisterControl(port_, kControlPort);
  port_->setMaxLength(5);
  port_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), port_));
  port_->setGeometry(kFieldX, h + 56, 80, 22);
  port_->setText(QString::fromStdString(model_.port));
  password_ = new PasswordEdit(this, kServerPasswordBytes);
  RegisterControl(password_, kControlPassword);
  password_->setGeometry(kFieldX, h + 91, 200, 22);

  connect_ = AddActionButton(kConnectButtonId, 0);
  connect_->setText(QString::fromUtf8("연결"));
  SkinButton* cancel = AddActionButton(kCancelButtonId, kMsgCancel);
  PlaceActionButtonPair(connect_, cancel, width(), height() - 64);
  connect(connect_, &QAbstractButton::clicked, this, [this] { OnConnect(); });
  CentreWindow();
  (model_.address.empty() ? address_ : static_cast<QLineEdit*>(password_))->setFocus();
}

ConnectDialog::~ConnectDialog() { password_->Wipe(); }

std::unique_ptr<RemoteClientConnection> ConnectDialog::Run() {
  exec();
  password_->Wipe();
  return std::move(connection_);
}

QLineEdit* ConnectDialog::FieldOf(uint32_t control) const {
  if (control == kControlServerAddress) return address_;
  if (control == kControlPort) return port_;
  if (control == kControlPassword) return password_;
  return nullptr;
}

void ConnectDialog::OnEnter() { OnConnect(); }

void ConnectDialog::OnConnect() {
  model_.address = address_->text().toStdString();
  model_.port = port_->text().toStdString();
  {
    size_t length = 0;
    SecureBuffer ansi = password_->AnsiText(&length);
    model_.password.assign(reinterpret_cast<const char*>(ansi.Data()), length);
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const DialogVerdict verdict = model_.Connect(window_, &connection_, timers_);  // wipes the password
  QApplication::restoreOverrideCursor();
  if (connection_) {
    password_->Wipe();
    accept();
    return;
  }
  if (verdict.message) {
    QString text = CatalogueText(verdict.message);
    if (!verdict.argument.empty()) text.replace("%s", QString::fromStdString(verdict.argument));
    const uint32_t icon = verdict.message == 448 ? MB_ICONERROR : MB_ICONINFORMATION;
    ShowMessage(this, text, CatalogueText(verdict.caption), MB_OK | icon);
  }
  if (QLineEdit* field = FieldOf(verdict.focus)) {
    if (verdict.clearField) {
      if (field == password_) password_->Wipe();
      else field->clear();
    }
    field->setFocus();
  }
}

void ConnectDialog::PaintContents(QPainter& painter) {
  const int h = HeaderHeight();
  DrawDialogText(painter, kLabelX, h + 25, CatalogueText(kMsgAddress));
  DrawDialogText(painter, kLabelX, h + 60, CatalogueText(kMsgPort));
  DrawDialogText(painter, kLabelX, h + 95, CatalogueText(kMsgPassword));
}

}  // namespace kelvara
