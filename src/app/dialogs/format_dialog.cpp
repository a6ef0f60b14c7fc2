// The format dialog over FormatDialogModel.
#include "app/dialogs/format_dialog.h"

#include <QCheckBox>
#include <QComboBox>

#include "app/dark_edit.h"
#include "app/dialogs/dialog_support.h"
#include "app/gdi_compat.h"
#include "app/message_box.h"
#include "app/skin_button.h"
#include "disk/inventory.h"

namespace kelvara {

namespace {
constexpr int kLabelX = 40;
constexpr int kFieldWidth = 366;
constexpr int kFieldHeight = 22;
// Rows below the header.
constexpr int kRowCapacity = 18, kRowFileSystem = 74, kRowLabel = 130, kRowSeparator = 186, kRowOptions = 200;
constexpr int kTitleChars = 40;   // what the header shows of a label read from the disk
constexpr int kLabelMaxBytes = 32;  // NTFS holds the longest labels

int Row(int offset) { return HeaderHeight() + offset; }

QString TitleOf(const FormatDialogModel& model) {
  return QString::fromUtf8("포맷 - ") + SingleLineText(QString::fromStdString(DriveDisplayName(model.Drive())), kTitleChars);
}
}  // namespace

FormatDialog::FormatDialog(QWidget* parent, FormatDialogModel& model, std::function<void()> runFormat)
    : SkinDialog(parent, kFormatDialogHeight, 0, TitleOf(model)),
      model_(model),
      runFormat_(std::move(runFormat)),
      capacity_(QString::fromStdString(FormatByteSize(static_cast<int64_t>(model.Drive().capacityBytes), true, false))) {
  fileSystems_ = new QComboBox(this);
  RegisterControl(fileSystems_, kFormatFileSystemId);
  fileSystems_->setGeometry(kLabelX, Row(kRowFileSystem) + 18, kFieldWidth, kFieldHeight);
  for (const std::string& name : model.FileSystems()) fileSystems_->addItem(QString::fromStdString(name));
  fileSystems_->setCurrentIndex(model.SelectedFileSystem());
  connect(fileSystems_, &QComboBox::currentIndexChanged, this, [this](int index) { model_.SelectFileSystem(index); });

  label_ = new DarkEdit(this);
  RegisterControl(label_, kFormatLabelId);
  label_->setMaxLength(kLabelMaxBytes);
  label_->setGeometry(kLabelX, Row(kRowLabel) + 18, kFieldWidth, kFieldHeight);
  label_->setText(SingleLineText(QString::fromStdString(model.label), kLabelMaxBytes));

  quick_ = new QCheckBox(QString::fromUtf8("빠른 포맷(Q)"), this);
  RegisterControl(quick_, kFormatQuickId);
  quick_->setGeometry(kLabelX + 10, Row(kRowOptions) + 22, 200, 18);
  quick_->setChecked(model.QuickFormat());
  quick_->setEnabled(false);  // the formatter writes quick formats only

  start_ = AddActionButton(kFormatStartId, 0);
  start_->setText(QString::fromUtf8("시작(S)"));
  close_ = AddActionButton(kCancelButtonId, 0);
  close_->setText(QString::fromUtf8("닫기(C)"));
  PlaceActionButtonPair(start_, close_, width(), height() - 64);
  connect(start_, &QAbstractButton::clicked, this, [this] { OnStart(); });
  CentreWindow();
  fileSystems_->setFocus();
}

void FormatDialog::OnStart() {
  model_.SelectFileSystem(fileSystems_->currentIndex());
  model_.label = label_->text().toStdString();
  const FormatVerdict verdict = model_.Start();
  if (verdict.action == FormatVerdict::Action::kStayOpen) {
    ShowMessage(this, QString::fromStdString(verdict.message), TitleOf(model_), MB_OK | verdict.boxType);
    if (verdict.focusLabel) {
      label_->setFocus();
      label_->selectAll();
    }
    return;
  }
  if (ShowMessage(this, QString::fromStdString(verdict.message), TitleOf(model_), MB_OKCANCEL | verdict.boxType) !=
      IDOK)
    return;
  start_->setEnabled(false);
  if (runFormat_) runFormat_();
  start_->setEnabled(true);
  const FormatVerdict finished = model_.Finished();
  ShowMessage(this, QString::fromStdString(finished.message), TitleOf(model_), MB_OK | finished.boxType);
}

void FormatDialog::PaintContents(QPainter& painter) {
  DrawDialogText(painter, kLabelX, Row(kRowCapacity), QString::fromUtf8("용량(P):"));
  DrawDialogText(painter, kLabelX + 10, Row(kRowCapacity) + 22, QString::fromUtf8("<009,700,064,065,069>") + capacity_);
  DrawDialogText(painter, kLabelX, Row(kRowFileSystem), QString::fromUtf8("파일 시스템(F)"));
  DrawDialogText(painter, kLabelX, Row(kRowLabel), QString::fromUtf8("볼륨 레이블(L)"));
  DrawSeparator(painter, kLabelX - 10, Row(kRowSeparator), width());
  DrawDialogText(painter, kLabelX, Row(kRowOptions), QString::fromUtf8("포맷 옵션(O)"));
}

}  // namespace kelvara
