// The disk initialisation dialog over InitialiseDiskDialogModel.
#include "app/dialogs/initialise_disk_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QRadioButton>

#include "app/dialogs/dialog_support.h"
#include "app/skin_button.h"

namespace kelvara {

namespace {
constexpr int kLabelX = 30;
constexpr int kRadioX = 130;
// Rows below the header.
constexpr int kRowIntro = 20, kRowDisk = 75, kRowStyle = 112, kRowNote = 175, kRowSeparator = 262, kRowConfirm = 300;
constexpr uint32_t kMsgStyleLabel = 303, kMsgMbr = 304, kMsgGpt = 305, kMsgInitialise = 306, kMsgIntro = 301;
constexpr uint32_t kMsgNote = 307;
}  // namespace

InitialiseDiskDialog::InitialiseDiskDialog(QWidget* parent, InitialiseDiskDialogModel& model, const QString& sizeText)
    : SkinDialog(parent, kInitialiseDialogHeight, kMsgInitialiseTitle),
      model_(model),
      diskLine_(QString::fromStdString(model.DiskLine(sizeText.toStdString()))) {
  const int h = HeaderHeight();
  mbr_ = new QRadioButton(CatalogueText(kMsgMbr), this);
  RegisterControl(mbr_, kInitialiseMbrId);
  mbr_->setGeometry(kRadioX, h + kRowStyle - 2, 280, 18);
  gpt_ = new QRadioButton(CatalogueText(kMsgGpt), this);
  RegisterControl(gpt_, kInitialiseGptId);
  gpt_->setGeometry(kRadioX, h + kRowStyle + 23, 280, 18);
  auto* styles = new QButtonGroup(this);
  styles->addButton(mbr_);
  styles->addButton(gpt_);
  gpt_->setEnabled(model.GptEnabled());
  (model.MbrSelected() ? mbr_ : gpt_)->setChecked(true);
  connect(mbr_, &QRadioButton::toggled, this, [this](bool on) {
    if (on) model_.SelectMbr(); else model_.SelectGpt();
  });

  confirm_ = new QCheckBox(QString::fromUtf8("저장장치 내의 모든 데이터를 삭제 합니다."), this);
  RegisterControl(confirm_, kInitialiseConfirmId);
  confirm_->setGeometry(kLabelX + 10, h + kRowConfirm, 360, 18);

  initialise_ = AddActionButton(kInitialiseButtonId, kMsgInitialise);
  SkinButton* cancel = AddActionButton(kCancelButtonId, kMsgCancel);
  PlaceActionButtonPair(initialise_, cancel, width(), kInitialiseButtonsY);
  initialise_->setEnabled(model.InitialiseEnabled());
  connect(confirm_, &QCheckBox::toggled, this, [this](bool ticked) {
    model_.SetConfirmed(ticked);
    initialise_->setEnabled(model_.InitialiseEnabled());
  });
  connect(initialise_, &QAbstractButton::clicked, this, [this] {
    if (model_.InitialiseEnabled()) accept();
  });
  CentreWindow();
}

void InitialiseDiskDialog::PaintContents(QPainter& painter) {
  const int h = HeaderHeight();
  DrawDialogText(painter, kLabelX, h + kRowIntro, CatalogueText(kMsgIntro));
  DrawDialogText(painter, kLabelX, h + kRowDisk, diskLine_);
  DrawDialogText(painter, kLabelX, h + kRowStyle, CatalogueText(kMsgStyleLabel));
  DrawDialogText(painter, kLabelX, h + kRowNote, CatalogueText(kMsgNote));
  DrawSeparator(painter, kLabelX - 10, h + kRowSeparator, width());
}

}  // namespace kelvara
