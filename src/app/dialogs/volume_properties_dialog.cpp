// The secure volume properties dialog over VolumePropertiesModel.
#include "app/dialogs/volume_properties_dialog.h"

#include <QLineEdit>

#include "app/dark_edit.h"
#include "app/dialogs/dialog_support.h"
#include "app/dialogs/password_edit.h"
#include "app/skin_button.h"

namespace kelvara {

namespace {
constexpr int kLabelX = 40;
constexpr int kValueX = 165;
constexpr int kRowTop = 20;
constexpr int kRowStep = 26;
constexpr int kAliasChars = 256;  // what the header's alias sector holds, in bytes at most
constexpr uint32_t kMsgOk = 9;
}  // namespace

VolumePropertiesDialog::VolumePropertiesDialog(QWidget* parent, VolumePropertiesModel& model)
    : SkinDialog(parent, kPropertiesHeight, kMsgPropertiesTitle, QString::fromStdString(model.Title())), model_(model) {
  const int rows = static_cast<int>(model.Rows().size());
  alias_ = new DarkEdit(this);
  RegisterControl(alias_, kPropertiesAliasId);
  alias_->setValidator(MakeAnsiLimitValidator(alias_, kAliasChars));
  alias_->setGeometry(kValueX, HeaderHeight() + kRowTop + rows * kRowStep - 4, 240, 22);
  // An alias read from the disk is shown on one line, whatever bytes it holds; only an edit of
  // the field replaces it.
  alias_->setText(SingleLineText(QString::fromStdString(model.StoredAlias()), kAliasChars));
  alias_->setCursorPosition(0);
  alias_->setModified(false);
  ok_ = AddActionButton(kPropertiesOkId, kMsgOk);
  SkinButton* cancel = AddActionButton(kCancelButtonId, kMsgCancel);
  PlaceActionButtonPair(ok_, cancel, width(), height() - 64);
  connect(ok_, &QAbstractButton::clicked, this, [this] { OnOk(); });
  CentreWindow();
}

void VolumePropertiesDialog::OnEnter() { OnOk(); }

void VolumePropertiesDialog::OnOk() {
  if (alias_->isModified()) model_.alias = alias_->text().toStdString();
  const PropertiesResult result = model_.Ok();
  if (result.outcome == PropertiesOutcome::kSaved) accept();
  else reject();
}

void VolumePropertiesDialog::PaintContents(QPainter& painter) {
  int y = HeaderHeight() + kRowTop;
  for (const PropertyRow& row : model_.Rows()) {
    DrawDialogText(painter, kLabelX, y, CatalogueText(row.label));
    DrawDialogText(painter, kValueX, y, QString::fromStdString(row.value));
    y += kRowStep;
  }
  DrawDialogText(painter, kLabelX, y, CatalogueText(kMsgLabelAlias));
}

}  // namespace kelvara
