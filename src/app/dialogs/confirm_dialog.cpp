// The shared confirmation dialog.
#include "app/dialogs/confirm_dialog.h"

#include <QCheckBox>

#include "app/dialogs/dialog_support.h"
#include "app/skin_button.h"
#include "app/text_drawing.h"
#include "disk/delete_volume.h"

namespace kelvara {

namespace {
constexpr int kPictureSize = 48;
constexpr int kPictureLeft = 25;
constexpr int kBodyTop = 20;  // below the header
constexpr int kDeleteHeight = 290;
}  // namespace

ConfirmDialogSpec DeleteConfirmSpec() {
  ConfirmDialogSpec spec;
  spec.layout.heightPx = kDeleteHeight;
  spec.layout.titleId = kMsgDeleteTitle;
  spec.layout.acceptId = kMsgDeleteTitle;
  spec.layout.bodyId = 314;
  spec.layout.checkBoxShown = true;
  spec.checkBoxText = QString::fromUtf8("볼륨 내의 모든 데이터를 삭제 합니다.");
  spec.pictureId = 206;
  return spec;
}

ConfirmDialogSpec LogoutConfirmSpec() {
  ConfirmDialogSpec spec;
  spec.layout = LogoutConfirmLayout();
  return spec;
}

ConfirmDialog::ConfirmDialog(QWidget* parent, const ConfirmDialogSpec& spec)
    : SkinDialog(parent, spec.layout.heightPx, spec.layout.titleId), spec_(spec) {
  accept_ = AddActionButton(kConfirmAcceptId, spec.layout.acceptId);
  cancel_ = AddActionButton(kCancelButtonId, spec.layout.cancelId);
  PlaceActionButtonPair(accept_, cancel_, width(), height() - spec.layout.buttonsAboveBottomPx);
  connect(accept_, &QAbstractButton::clicked, this, [this] { accept(); });
  if (spec.layout.checkBoxShown) {
    check_ = new QCheckBox(spec.checkBoxText, this);
    RegisterControl(check_, kConfirmCheckBoxId);
    check_->setGeometry(BodyOrigin().x(), HeaderHeight() + 115, width() - BodyOrigin().x() - 20, 18);
    accept_->setEnabled(false);
    connect(check_, &QCheckBox::toggled, accept_, &QWidget::setEnabled);
  }
  if (spec.pictureId) picture_.LoadFromResource("JPG", spec.pictureId);
  CentreWindow();
}

QPoint ConfirmDialog::BodyOrigin() const {
  if (spec_.pictureId) return QPoint(kPictureLeft + kPictureSize + 17, HeaderHeight() + kBodyTop);
  return QPoint(30, HeaderHeight() + 30);
}

void ConfirmDialog::PaintContents(QPainter& painter) {
  if (!picture_.IsEmpty()) picture_.Draw(painter, kPictureLeft, HeaderHeight() + kBodyTop, kPictureSize, kPictureSize);
  const QPoint origin = BodyOrigin();
  MarkupRenderer().Draw(painter, origin.x(), origin.x(), origin.y(), CatalogueText(spec_.layout.bodyId));
}

}  // namespace kelvara
