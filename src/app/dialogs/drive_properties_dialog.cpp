// The properties window of an ordinary volume.
#include "app/dialogs/drive_properties_dialog.h"

#include "app/dialogs/dialog_support.h"
#include "app/skin_button.h"
#include "app/text_drawing.h"

namespace kelvara {

namespace {
constexpr int kLabelX = 40;
constexpr int kValueX = 165;
constexpr int kRowTop = 20;
constexpr int kRowStep = 28;
constexpr int kTitleChars = 40;  // what the header shows of a label read from the disk
constexpr uint32_t kMsgOk = 9;
const QColor kValueColor(64, 65, 69);

QString TitleOf(const DriveProperties& drive) {
  return SingleLineText(QString::fromStdString(DriveDisplayName(drive)), kTitleChars) + QString::fromUtf8(" 등록 정보");
}
}  // namespace

DrivePropertiesDialog::DrivePropertiesDialog(QWidget* parent, const DriveProperties& drive)
    : SkinDialog(parent, kDrivePropertiesHeight, 0, TitleOf(drive)) {
  auto add = [this](const char* label, const std::string& value) {
    rows_.emplace_back(QString::fromUtf8(label), QString::fromStdString(value));
  };
  add("드라이브", std::string(1, drive.letter) + ":");
  add("레이블", drive.label.empty() ? std::string("(없음)") : drive.label);
  add("종류", DriveKindText(drive));
  add("파일 시스템", drive.fileSystem);
  add("사용 중인 공간", drive.spaceKnown ? BytesAndSizeText(drive.usedBytes) : std::string("-"));
  add("사용 가능한 공간", drive.spaceKnown ? BytesAndSizeText(drive.freeBytes) : std::string("-"));
  add("용량", BytesAndSizeText(drive.capacityBytes));
  // A label read from the disk is drawn on one line whatever bytes it holds.
  rows_[1].second = SingleLineText(rows_[1].second, kTitleChars);
  ok_ = AddActionButton(kDrivePropertiesOkId, kMsgOk);
  ok_->move(width() / 2 - kActionButtonWidth / 2, height() - 64);
  connect(ok_, &QAbstractButton::clicked, this, [this] { accept(); });
  CentreWindow();
}

void DrivePropertiesDialog::OnEnter() { accept(); }

void DrivePropertiesDialog::PaintContents(QPainter& painter) {
  int y = HeaderHeight() + kRowTop;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (i == 4) {
      DrawSeparator(painter, kLabelX - 10, y - 8, width());
      y += 8;
    }
    DrawDialogText(painter, kLabelX, y, rows_[i].first);
    // Values as plain bold text: a label from the disk may hold what reads as a markup tag.
    DrawLabel(painter, QRect(kValueX, y, width() - kValueX - 20, kRowStep), rows_[i].second, 9, kValueColor, 700, 0);
    y += kRowStep;
  }
}

}  // namespace kelvara
