// The "등록 정보" window of an ordinary lettered volume (what the shell's properties sheet shows
// on its first page): label, kind, file system, used and free space, capacity. It only shows;
// "확인", Enter, Escape and the close button end it.
#pragma once
#include "app/dialog_look.h"
#include "disk/drive_properties.h"

namespace kelvara {

inline constexpr int kDrivePropertiesOkId = 1;
inline constexpr int kDrivePropertiesHeight = 350;

class DrivePropertiesDialog : public SkinDialog {
  Q_OBJECT
 public:
  DrivePropertiesDialog(QWidget* parent, const DriveProperties& drive);

  SkinButton* OkButton() const { return ok_; }
  // The rows as drawn: label and value.
  const std::vector<std::pair<QString, QString>>& Rows() const { return rows_; }

 protected:
  void PaintContents(QPainter& painter) override;
  void OnEnter() override;

 private:
  std::vector<std::pair<QString, QString>> rows_;
  SkinButton* ok_;
};

}  // namespace kelvara
