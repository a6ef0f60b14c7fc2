// The format dialog of an ordinary volume, the program's stand-in for the shell's: the capacity,
// the file system, the volume label and the quick format; "시작" asks the model's warning, runs
// the format behind the busy popup and tells how it ended; the dialog stays open until "닫기".
// Enter does nothing.
#pragma once
#include <functional>

#include "app/dialog_look.h"
#include "disk/format_dialog.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace kelvara {

inline constexpr int kFormatFileSystemId = 1070;
inline constexpr int kFormatLabelId = 1071;
inline constexpr int kFormatQuickId = 1072;
inline constexpr int kFormatStartId = 1026;
inline constexpr int kFormatDialogHeight = 380;

class FormatDialog : public SkinDialog {
  Q_OBJECT
 public:
  // runFormat: runs the model's format behind the busy popup and returns when it has ended.
  FormatDialog(QWidget* parent, FormatDialogModel& model, std::function<void()> runFormat);

  QComboBox* FileSystems() const { return fileSystems_; }
  QLineEdit* Label() const { return label_; }
  QCheckBox* QuickFormat() const { return quick_; }
  SkinButton* StartButton() const { return start_; }
  SkinButton* CloseActionButton() const { return close_; }

 protected:
  void PaintContents(QPainter& painter) override;

 private:
  void OnStart();

  FormatDialogModel& model_;
  std::function<void()> runFormat_;
  QString capacity_;
  QComboBox* fileSystems_;
  QLineEdit* label_;
  QCheckBox* quick_;
  SkinButton* start_;
  SkinButton* close_;
};

}  // namespace kelvara
