// The disk initialisation dialog (resource 169) over InitialiseDiskDialogModel: the partition
// style (MBR or GPT) and the check box that must be ticked before "초기화" works. 494 pixels high,
// the buttons at y 430. Enter does nothing.
#pragma once
#include <QString>

#include "app/dialog_look.h"
#include "disk/initialise_disk.h"

class QCheckBox;
class QRadioButton;

namespace kelvara {

inline constexpr int kInitialiseMbrId = 1003;
inline constexpr int kInitialiseGptId = 1004;
inline constexpr int kInitialiseButtonId = 1005;
inline constexpr int kInitialiseConfirmId = 1066;
inline constexpr int kInitialiseDialogHeight = 494;
inline constexpr int kInitialiseButtonsY = 430;

class InitialiseDiskDialog : public SkinDialog {
  Q_OBJECT
 public:
  // sizeText: the disk's size as FormatByteSize writes it with two decimals.
  InitialiseDiskDialog(QWidget* parent, InitialiseDiskDialogModel& model, const QString& sizeText);

  QRadioButton* MbrRadio() const { return mbr_; }
  QRadioButton* GptRadio() const { return gpt_; }
  QCheckBox* ConfirmBox() const { return confirm_; }
  SkinButton* InitialiseButton() const { return initialise_; }

 protected:
  void PaintContents(QPainter& painter) override;

 private:
  InitialiseDiskDialogModel& model_;
  QString diskLine_;
  QRadioButton* mbr_;
  QRadioButton* gpt_;
  QCheckBox* confirm_;
  SkinButton* initialise_;
};

}  // namespace kelvara
