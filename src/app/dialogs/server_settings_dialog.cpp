// The remote server's settings dialog.
#include "app/dialogs/server_settings_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QRegularExpressionValidator>

#include "app/dark_edit.h"
#include "app/dialogs/dialog_support.h"
#include "app/dialogs/password_edit.h"
#include "app/gdi_compat.h"
#include "app/message_box.h"
#include "app/skin_button.h"
#include "platform/registry_store.h"
#include "remote/remote_server.h"
#include "securevol/ansi_text.h"

namespace kelvara {

namespace {
constexpr int kLabelX = 40;
constexpr int kFieldX = 150;
constexpr uint32_t kMsgTitle = 458, kMsgPort = 456, kMsgPassword = 335, kMsgReadOnlyNote = 459, kMsgWarning = 462;
constexpr uint32_t kMsgServerTitle = 441, kMsgPortUnusable = 442, kMsgStart = 443, kMsgStop = 444;
constexpr uint32_t kMsgHasUsers = 445, kMsgRemoteTitle = 447;
constexpr uint32_t kMsgPasswordInputTitle = 341;  // "비밀번호 입력"
constexpr uint16_t kDefaultPort = 20000;

// The field form of a stored password as text for a masked edit.
QString StoredPassword(const char* name) {
  // One byte longer than a stored field and zeroed, so the bytes are terminated even when the
  // password fills the whole field.
  uint8_t field[kPasswordFieldSize + 1] = {};
  QString text;
  if (LoadPasswordSetting(name, field)) {
    std::string utf8 = AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), kPasswordFieldSize)));
    text = QString::fromStdString(utf8);
    // QString has made its own copy by now, so the intermediate UTF-8 bytes can be overwritten.
    // The raw field is wiped below on both paths, even when loading failed.
    SecureWipe(utf8.data(), utf8.size());
  }
  SecureWipe(field, sizeof field);
  return text;
}
}  // namespace

ServerSettingsDialog::ServerSettingsDialog(QWidget* parent, RemoteManager& manager)
    : SkinDialog(parent, kServerSettingsHeight, kMsgTitle), manager_(manager) {
  const int h = HeaderHeight();
  port_ = new DarkEdit(this);
  RegisterControl(port_, kServerPortId);
  port_->setMaxLength(5);
  // Only digits are enforced while typing, so 70000 can be entered. The decision on the port is
  // left to SaveServerSettings.
  port_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), port_));
  port_->setGeometry(kFieldX, h + 21, 80, 22);
  const uint16_t port = manager.Port();
  // A port of 0 means that none is set, and the default 20000 is offered instead.
  port_->setText(QString::number(port >= 1 ? port : kDefaultPort));

  readWrite_ = new PasswordEdit(this, kServerPasswordBytes);
  RegisterControl(readWrite_, kServerPasswordId);
  readWrite_->setGeometry(kFieldX, h + 56, 200, 22);
  readWrite_->setText(StoredPassword(setting::kListenPass));
  readOnly_ = new PasswordEdit(this, kServerPasswordBytes);
  RegisterControl(readOnly_, kServerReadOnlyPasswordId);
  readOnly_->setGeometry(kFieldX, h + 91, 200, 22);
  readOnly_->setText(StoredPassword(setting::kListenPassRead));

  autoStart_ = new QCheckBox(QString::fromUtf8("프로그램 구동시 서버 자동 시작"), this);
  RegisterControl(autoStart_, kServerAutoStartId);
  autoStart_->setGeometry(kLabelX, h + 145, 300, 18);
  autoStart_->setChecked(RemoteManager::AutoStartWanted());
  // Connected to clicked, which setChecked does not emit, so showing the stored state never writes
  // it back. Unticking removes the setting rather than storing 0.
  connect(autoStart_, &QCheckBox::clicked, this, [](bool checked) {
    RegistryStore store;
    if (checked) store.WriteDword(setting::kListenAutoStart, 1);
    else store.DeleteSetting(setting::kListenAutoStart);
  });

  start_ = AddActionButton(kServerStartId, kMsgStart);
  stop_ = AddActionButton(kServerStopId, kMsgStop);
  PlaceActionButtonPair(start_, stop_, width(), height() - 64);
  connect(start_, &QAbstractButton::clicked, this, [this] { SaveAndSwitch(true); });
  connect(stop_, &QAbstractButton::clicked, this, [this] { SaveAndSwitch(false); });
  ShowServerState();
  CentreWindow();
}

ServerSettingsDialog::~ServerSettingsDialog() {
  // The destructor body runs before the Qt base class deletes the child widgets, so both edits
  // still exist here.
  readWrite_->Wipe();
  readOnly_->Wipe();
}

void ServerSettingsDialog::ShowServerState() {
  // Exactly one of the two buttons is usable at a time. The state is read from the manager, so
  // this must run again after every start or stop.
  start_->setEnabled(!manager_.Listening());
  stop_->setEnabled(manager_.Listening());
}

void ServerSettingsDialog::SaveAndSwitch(bool start) {
  bool digits = !port_->text().isEmpty();
  // An empty field counts as port 0. Five digits at most, 99999, cannot overflow the conversion.
  const uint32_t port = digits ? port_->text().toUInt() : 0;
  size_t rwLength = 0, roLength = 0;
  SecureBuffer rw = readWrite_->AnsiText(&rwLength);
  SecureBuffer ro = readOnly_->AnsiText(&roLength);
  // Built with explicit lengths from the locked buffers. These copies exist for SaveServerSettings
  // and are wiped before the switch, because several of its cases return early.
  std::string rwText(reinterpret_cast<const char*>(rw.Data()), rwLength);
  std::string roText(reinterpret_cast<const char*>(ro.Data()), roLength);
  WinError storeError = ERROR_SUCCESS;
  // Zero means accepted. Otherwise the result names the reason, and 457 and 338 are also the
  // catalogue ids of the messages shown for it. The manager receives the new passwords only after
  // acceptance.
  const uint32_t refusal = SaveServerSettings(port, rwText, roText, autoStart_->isChecked(), &storeError);
  if (refusal == 0) manager_.SetPasswords(rw.Data(), rwLength, ro.Data(), roLength);
  SecureWipe(rwText.data(), rwText.size());
  SecureWipe(roText.data(), roText.size());
  switch (refusal) {
    case 0: break;
    case 457:
      ShowMessage(this, CatalogueText(457), CatalogueText(kMsgRemoteTitle), MB_OK | MB_ICONINFORMATION);
      port_->clear();
      port_->setFocus();
      return;
    case 338:
      ShowMessage(this, CatalogueText(338), CatalogueText(kMsgPasswordInputTitle), MB_OK | MB_ICONINFORMATION);
      readWrite_->setFocus();
      return;
    default:
      ShowMessage(this, QString::fromUtf8("두개의 비밀번호(읽기/쓰기, 읽기전용)가 같습니다."),
                  CatalogueText(kMsgPasswordInputTitle), MB_OK | MB_ICONINFORMATION);
      // Only the read-only password is emptied, so the user keeps the read-write one and types a
      // different second password.
      readOnly_->Wipe();
      readOnly_->setFocus();
      return;
  }
  // Must stay behind the refusals above: the cast keeps 16 bits, so 70000 would become 4464.
  manager_.SetPort(static_cast<uint16_t>(port));
  if (start) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const WinError result = manager_.Start();
    QApplication::restoreOverrideCursor();
    // ERROR_ALREADY_EXISTS is not treated as a failure and shows no message.
    if (result != ERROR_SUCCESS && result != ERROR_ALREADY_EXISTS)
      ShowMessage(this, QString::fromStdString(FormatMessageText(kMsgPortUnusable, port)), CatalogueText(kMsgServerTitle),
                  MB_OK | MB_ICONERROR);
  } else if (manager_.AcceptedCount() == 0 ||
             ShowMessage(this, CatalogueText(kMsgHasUsers), CatalogueText(kMsgServerTitle), MB_YESNO | MB_ICONQUESTION) ==
                 IDYES) {
    // With no accepted connections the server stops without asking; otherwise the user must answer
    // yes. After a no it keeps running, although the settings have already been saved.
    manager_.StopServer();
  }
  ShowServerState();
  // Called by name and queued, so the owner needs an invokable RefreshToolbar and runs it from the
  // event loop, after this handler has finished.
  if (QWidget* owner = parentWidget()) QMetaObject::invokeMethod(owner, "RefreshToolbar", Qt::QueuedConnection);
}

void ServerSettingsDialog::PaintContents(QPainter& painter) {
  const int h = HeaderHeight();
  // Labels sit 4 pixels below the top of their edits (25 against 21, 60 against 56, 95 against 91)
  // to line up with the text inside. Moving an edit in the constructor means moving its label
  // here.
  DrawDialogText(painter, kLabelX, h + 25, CatalogueText(kMsgPort));
  DrawDialogText(painter, kLabelX, h + 60, CatalogueText(kMsgPassword));
  DrawDialogText(painter, kLabelX, h + 95, CatalogueText(kMsgPassword));
  DrawDialogText(painter, kFieldX, h + 118, CatalogueText(kMsgReadOnlyNote));
  DrawSeparator(painter, 20, h + 175, width());
  DrawDialogText(painter, 30, h + 190, CatalogueText(kMsgWarning));
}

}  // namespace kelvara
