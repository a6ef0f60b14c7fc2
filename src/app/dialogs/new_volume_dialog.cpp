// The new-volume dialog over NewVolumeDialogModel.
#include "app/dialogs/new_volume_dialog.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QRegularExpressionValidator>

#include "app/dark_edit.h"
#include "app/dialogs/dialog_support.h"
#include "app/dialogs/password_edit.h"
#include "app/dialogs/up_down.h"
#include "app/gdi_compat.h"
#include "app/message_box.h"
#include "app/skin_button.h"
#include "securevol/ansi_text.h"

namespace kelvara {

namespace {
// Lets the user describe a new volume and passes the input to the model, which decides whether it
// is acceptable. The constructor builds the controls for both volume types; ShowVolumeType then
// shows those of the chosen type and takes the height and button position from the model. OnCreate
// copies the fields into the model, calls its Create and acts on the outcome by message, close or
// focus. Run returns created_, which is set only when that outcome is to close. Labels are painted
// from the same row offsets that place the fields, so both move together.
constexpr int kLabelX = 30;
constexpr int kFieldX = 200;
constexpr int kFieldWidth = 200;
constexpr int kFieldHeight = 22;
// Rows below the header: the common ones, then the secure volume's.
constexpr int kRowTitle = 12, kRowSeparator = 40, kRowType = 52, kRowMax = 82, kRowMin = 104, kRowSize = 130;
constexpr int kRowCipher = 172, kRowMode = 204, kRowAlias = 234, kRowPassword = 266, kRowConfirmation = 298;
constexpr int kRuleAboveButtons = 50;
constexpr uint32_t kMsgType = 329, kMsgMax = 320, kMsgMin = 321, kMsgSize = 322, kMsgCipher = 331, kMsgMode = 333;
constexpr uint32_t kMsgAlias = 334, kMsgPassword = 335, kMsgConfirmation = 336, kMsgRule = 384, kMsgCreate = 318;
constexpr uint32_t kMsgDiskLine = 319;
// Two bytes for each allowed character, since a CP949 character takes one or two.
constexpr size_t kAliasAnsiBytes = kMaxAliasChars * 2;

// Text at its row below the header; edit rows sit 4 pixels above their label's line.
int Row(int offset) { return HeaderHeight() + offset; }

// Text that cannot be converted becomes an empty string, so the model never sees a half-converted
// alias.
std::string AnsiOf(const QString& text) {
  std::string ansi;
  QByteArray utf8 = text.toUtf8();
  if (!Utf8ToAnsi(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), &ansi)) ansi.clear();
  return ansi;
}

// The length comes from AnsiText and not from a terminator. The result is an ordinary string, so
// whoever stores it has to overwrite it, as OnCreate does when the dialog does not close with
// success.
std::string SecretOf(const PasswordEdit* edit) {
  size_t length = 0;
  SecureBuffer ansi = edit->AnsiText(&length);
  return std::string(reinterpret_cast<const char*>(ansi.Data()), length);
}
}  // namespace

NewVolumeDialog::NewVolumeDialog(QWidget* parent, NewVolumeDialogModel& model, uint32_t diskNumber,
                                 std::function<bool()> selectionCurrent, std::function<uint32_t()> logicalDrives)
    : SkinDialog(parent, model.Height(), kMsgNewVolumeTitle),
      model_(model),
      diskNumber_(diskNumber),
      selectionCurrent_(std::move(selectionCurrent)),
      logicalDrives_(std::move(logicalDrives)) {
  secure_ = new QRadioButton(QString::fromUtf8("보안 볼륨"), this);
  RegisterControl(secure_, kNewVolumeSecureId);
  secure_->setGeometry(kFieldX - 70, Row(kRowType) - 2, 100, 18);
  simple_ = new QRadioButton(QString::fromUtf8("단순 볼륨"), this);
  RegisterControl(simple_, kNewVolumeSimpleId);
  simple_->setGeometry(kFieldX + 50, Row(kRowType) - 2, 100, 18);
  // The group makes the two buttons exclusive: checking one unchecks the other. That is why the
  // toggled signal of secure_ alone reports a change in either direction.
  auto* types = new QButtonGroup(this);
  types->addButton(secure_);
  types->addButton(simple_);
  secure_->setChecked(model.SecureSelected());
  simple_->setChecked(!model.SecureSelected());
  // Connected after the initial setChecked calls, because ShowVolumeType uses controls and buttons
  // that do not exist yet here. The explicit call near the end does the first layout.
  connect(secure_, &QRadioButton::toggled, this, [this] { ShowVolumeType(); });

  size_ = new DarkEdit(this);
  RegisterControl(size_, kNewVolumeSizeId);
  // Up to 24 digits and commas, or nothing at all: "12,345" can be typed, a sign or a decimal
  // point cannot. The range is not checked here.
  size_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9,]{0,24}"), size_));
  size_->setGeometry(kFieldX, Row(kRowSize) - 4, 100, kFieldHeight);
  size_->setText(QString::fromStdString(model.sizeText));
  // The bounds are read from the model once, when the dialog is built, and need the signed 64-bit
  // type the control takes.
  spin_ = new UpDown(this, size_, static_cast<int64_t>(model.MinSizeMb()), static_cast<int64_t>(model.MaxSizeMb()));
  RegisterControl(spin_, kNewVolumeSpinId);

  cipher_ = new QComboBox(this);
  RegisterControl(cipher_, kNewVolumeCipherId);
  for (const char* item : kCipherItems) cipher_->addItem(QString::fromLatin1(item));
  cipher_->setCurrentIndex(model.CipherIndex());
  cipher_->setGeometry(kFieldX, Row(kRowCipher) - 4, 150, kFieldHeight);
  ratio_ = new QComboBox(this);  // the ratio stays 100 %: hidden and disabled, as the resource has it
  RegisterControl(ratio_, kNewVolumeRatioId);
  ratio_->addItems({"100 %", "75 %", "50 %", "25 %", CatalogueText(330)});
  ratio_->setEnabled(false);
  ratio_->hide();

  alias_ = new DarkEdit(this);
  RegisterControl(alias_, kNewVolumeAliasId);
  // Two limits apply: this one counts characters, the validator below counts the bytes they need
  // in ANSI.
  alias_->setMaxLength(static_cast<int>(kMaxAliasChars));
  alias_->setValidator(MakeAnsiLimitValidator(alias_, kAliasAnsiBytes));
  alias_->setText(QString::fromStdString(model.alias));
  alias_->setGeometry(kFieldX, Row(kRowAlias) - 4, kFieldWidth, kFieldHeight);
  password_ = new PasswordEdit(this, kVolumePasswordBytes);
  RegisterControl(password_, kNewVolumePasswordId);
  password_->setGeometry(kFieldX, Row(kRowPassword) - 4, kFieldWidth, kFieldHeight);
  confirmation_ = new PasswordEdit(this, kVolumePasswordBytes);
  RegisterControl(confirmation_, kNewVolumeConfirmationId);
  confirmation_->setGeometry(kFieldX, Row(kRowConfirmation) - 4, kFieldWidth, kFieldHeight);

  create_ = AddActionButton(kNewVolumeCreateId, kMsgCreate);
  cancel_ = AddActionButton(kCancelButtonId, kMsgCancel);
  connect(create_, &QAbstractButton::clicked, this, [this] { OnCreate(); });
  ShowVolumeType();
  CentreWindow();
}

// Covers a dialog that is destroyed without Run having finished. The edits still exist here, since
// the base class deletes child widgets only after this body.
NewVolumeDialog::~NewVolumeDialog() {
  password_->Wipe();
  confirmation_->Wipe();
}

bool NewVolumeDialog::Run() {
  created_ = false;
  exec();
  // Wiped after every run, however the dialog closed; on success the model has its own copies by
  // then.
  password_->Wipe();
  confirmation_->Wipe();
  return created_;
}

void NewVolumeDialog::ShowVolumeType() {
  // The model must learn the type first: the visibility, the height and the button position below
  // are all read back from it.
  model_.SelectSecure(secure_->isChecked());
  const bool secure = model_.SecureSelected();
  for (QWidget* control : {static_cast<QWidget*>(cipher_), static_cast<QWidget*>(alias_),
                           static_cast<QWidget*>(password_), static_cast<QWidget*>(confirmation_)})
    control->setVisible(secure);
  SetDialogHeight(model_.Height());
  // Placed again on each switch because ButtonsY depends on the type. The update that follows is
  // needed for the labels, which are painted and would otherwise stay from the previous type.
  PlaceActionButtonPair(create_, cancel_, width(), model_.ButtonsY());
  update();
}

void NewVolumeDialog::PaintContents(QPainter& painter) {
  DrawDialogText(painter, kLabelX, Row(kRowTitle),
                 QString::fromStdString(FormatMessageText(kMsgDiskLine, static_cast<long long>(diskNumber_))));
  DrawSeparator(painter, kLabelX - 10, Row(kRowSeparator), width());
  DrawDialogText(painter, kLabelX, Row(kRowType), CatalogueText(kMsgType));
  DrawDialogText(painter, kLabelX, Row(kRowMax), CatalogueText(kMsgMax));
  DrawDialogText(painter, kFieldX, Row(kRowMax), WithThousandsSeparators(static_cast<int64_t>(model_.MaxSizeMb())));
  DrawDialogText(painter, kLabelX, Row(kRowMin), CatalogueText(kMsgMin));
  DrawDialogText(painter, kFieldX, Row(kRowMin), QString::number(model_.MinSizeMb()));
  DrawDialogText(painter, kLabelX, Row(kRowSize), CatalogueText(kMsgSize));
  // The same test that shows or hides the secure controls, so no label is left without its field.
  if (model_.SecureSelected()) {
    DrawDialogText(painter, kLabelX, Row(kRowCipher), CatalogueText(kMsgCipher) + ":");
    DrawDialogText(painter, kLabelX, Row(kRowMode), CatalogueText(kMsgMode) + ":  CBC(Cipher-Block Chaining)");
    DrawDialogText(painter, kLabelX, Row(kRowAlias), CatalogueText(kMsgAlias));
    DrawDialogText(painter, kLabelX, Row(kRowPassword), CatalogueText(kMsgPassword));
    DrawDialogText(painter, kLabelX, Row(kRowConfirmation), CatalogueText(kMsgConfirmation));
  }
  // Measured up from the buttons rather than down from the header, so the rule text follows them
  // when the type changes.
  DrawDialogText(painter, kLabelX, model_.ButtonsY() - kRuleAboveButtons, CatalogueText(kMsgRule));
}

void NewVolumeDialog::OnCreate() {
  // All fields are copied on every press, also those hidden for a simple volume, because the model
  // judges only what it holds.
  model_.SetCipherIndex(cipher_->currentIndex());
  model_.sizeText = size_->text().toStdString();
  model_.alias = AnsiOf(alias_->text());
  model_.password = SecretOf(password_);
  model_.confirmation = SecretOf(confirmation_);
  // Both callbacks are asked at the press and not when the dialog opened, since disks and drive
  // letters can change while it is up. A missing selection callback counts as current; a missing
  // drive callback gives 0, a mask with no letter in use.
  const bool current = !selectionCurrent_ || selectionCurrent_();
  const NewVolumeDialogModel::Outcome outcome = model_.Create(current, logicalDrives_ ? logicalDrives_() : 0);
  // Unless the dialog closes with success, the model's copies go before the message box, which
  // could keep them in memory for as long as it stays open. They are overwritten first because
  // clear alone only resets the length and leaves the characters in the string's storage.
  if (outcome.action != NewVolumeDialogModel::Action::kClose) {
    OverwriteSecret(model_.password);
    OverwriteSecret(model_.confirmation);
    model_.password.clear();
    model_.confirmation.clear();
  }
  if (outcome.messageId)
    ShowMessage(this, QString::fromStdString(outcome.message), CatalogueText(kMsgNewVolumeTitle), MB_OK | outcome.boxType);
  switch (outcome.action) {
    case NewVolumeDialogModel::Action::kClose:
      created_ = true;
      accept();
      return;
    case NewVolumeDialogModel::Action::kCancel:
      reject();
      return;
    case NewVolumeDialogModel::Action::kStay:
      break;
  }
  // Only kStay gets this far. The model may have changed the size text during Create, so the edit
  // is set to what the model now holds.
  size_->setText(QString::fromStdString(model_.sizeText));
  if (outcome.clearPasswords) {
    password_->Wipe();
    confirmation_->Wipe();
  }
  // Focus is set last, after the message box has closed and the edits have been emptied, so the
  // user can type at once.
  switch (outcome.focus) {
    case NewVolumeDialogModel::Focus::kSize: size_->setFocus(); break;
    case NewVolumeDialogModel::Focus::kPassword: password_->setFocus(); break;
    case NewVolumeDialogModel::Focus::kConfirmation: confirmation_->setFocus(); break;
    case NewVolumeDialogModel::Focus::kNone: break;
  }
}

}  // namespace kelvara
