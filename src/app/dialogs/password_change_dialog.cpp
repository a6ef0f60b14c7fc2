// The password change dialog over PasswordChangeModel.
#include "app/dialogs/password_change_dialog.h"

#include "app/dialogs/dialog_support.h"
#include "app/dialogs/password_edit.h"
#include "app/gdi_compat.h"
#include "app/message_box.h"
#include "app/skin_button.h"

namespace kelvara {

namespace {
// Collects three passwords and leaves every decision about them to the model. OnChange, reached by
// the button or by Enter, copies the edits into the model, runs its Change, clears the model's
// copies and then follows the verdict step by step: empty fields, show a message, set the focus,
// close. The edits keep what the verdict does not empty, so the user can correct one field and try
// again.
constexpr int kLabelX = 40;
constexpr int kFieldX = 175;
constexpr uint32_t kMsgCurrent = 431, kMsgNew = 432, kMsgConfirmation = 433, kMsgChange = 32;

// The field's text into the model's locked copy; the UTF-8 bytes on the way are wiped.
void CopyInto(const PasswordEdit* edit, PasswordFieldText* field) {
  QByteArray utf8 = edit->text().toUtf8();
  field->Set(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
  // The array is the only owner of its bytes, so data() gives the very bytes Set was handed and
  // not a detached copy.
  SecureWipe(utf8.data(), static_cast<size_t>(utf8.size()));
}
}  // namespace

PasswordChangeDialog::PasswordChangeDialog(QWidget* parent, PasswordChangeModel& model)
    : SkinDialog(parent, kPasswordChangeHeight, kMsgPasswordChangeTitle), model_(model) {
  const int h = HeaderHeight();
  // Rows 0, 1 and 2 land at h + 21, h + 56 and h + 91; PaintContents draws each label 4 pixels
  // lower to line up with the text.
  auto field = [this, h](int id, int row) {
    auto* edit = new PasswordEdit(this, kVolumePasswordBytes);
    RegisterControl(edit, id);
    edit->setGeometry(kFieldX, h + 21 + row * 35, 200, 22);
    return edit;
  };
  current_ = field(kPasswordCurrentId, 0);
  new_ = field(kPasswordNewId, 1);
  confirmation_ = field(kPasswordConfirmationId, 2);
  change_ = AddActionButton(kPasswordChangeId, kMsgChange);
  SkinButton* cancel = AddActionButton(kCancelButtonId, kMsgCancel);
  PlaceActionButtonPair(change_, cancel, width(), height() - 64);
  connect(change_, &QAbstractButton::clicked, this, [this] { OnChange(); });
  CentreWindow();
  current_->setFocus();
}

PasswordChangeDialog::~PasswordChangeDialog() {
  for (PasswordEdit* edit : {current_, new_, confirmation_}) edit->Wipe();
}

void PasswordChangeDialog::OnEnter() { OnChange(); }

void PasswordChangeDialog::OnChange() {
  CopyInto(current_, &model_.current);
  CopyInto(new_, &model_.newPassword);
  CopyInto(confirmation_, &model_.confirmation);
  const PasswordChangeVerdict verdict = model_.Change();
  // Cleared before the message box opens, so the copies do not stay in the model while it waits
  // for the user. The verdict is a separate value and stays usable.
  model_.current.Clear();
  model_.newPassword.Clear();
  model_.confirmation.Clear();
  if (verdict.clearCurrent) current_->Wipe();
  if (verdict.clearNew) new_->Wipe();
  if (verdict.clearConfirmation) confirmation_->Wipe();
  if (verdict.message) {
    // Only the "not changed" message carries the system error; the others pass ERROR_SUCCESS, so
    // an unrelated code is not reported with them.
    const WinError code = verdict.message == kMsgPasswordNotChanged ? verdict.error : ERROR_SUCCESS;
    ShowMessage(this, CatalogueText(verdict.message), CatalogueText(verdict.caption), MB_OK | verdict.boxType, code);
  }
  // Comes after the message box, which takes the focus while it is open.
  switch (verdict.focus) {
    case PasswordChangeField::kCurrent: current_->setFocus(); break;
    case PasswordChangeField::kNew: new_->setFocus(); break;
    case PasswordChangeField::kConfirmation: confirmation_->setFocus(); break;
    case PasswordChangeField::kNone: break;
  }
  if (verdict.closeDialog) {
    // Closing wipes all three edits, including those the verdict left filled. The dialog is
    // accepted only if the password was really changed.
    for (PasswordEdit* edit : {current_, new_, confirmation_}) edit->Wipe();
    if (verdict.changed) accept();
    else reject();
  }
}

void PasswordChangeDialog::PaintContents(QPainter& painter) {
  const int h = HeaderHeight();
  DrawDialogText(painter, kLabelX, h + 25, CatalogueText(kMsgCurrent));
  DrawDialogText(painter, kLabelX, h + 60, CatalogueText(kMsgNew));
  DrawDialogText(painter, kLabelX, h + 95, CatalogueText(kMsgConfirmation));
  DrawDialogText(painter, 30, h + 140, CatalogueText(kMsgPasswordRuleMarkup));
}

}  // namespace kelvara
