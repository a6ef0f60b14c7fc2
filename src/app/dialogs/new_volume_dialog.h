// The new-volume dialog (resource 174) over NewVolumeDialogModel: volume type, size with its
// up-down control, and for a secure volume the cipher, alias, password and confirmation. The
// dialog is 575 pixels high with the secure controls and 340 without; "만들기" runs the model's
// checks and does what the outcome says. Enter does nothing.
#pragma once
#include <functional>

#include "app/dialog_look.h"
#include "disk/new_volume.h"

class QComboBox;
class QLineEdit;
class QRadioButton;

namespace kelvara {

class PasswordEdit;
class UpDown;

inline constexpr int kNewVolumeSimpleId = 1016;
inline constexpr int kNewVolumeSecureId = 1017;
inline constexpr int kNewVolumeSizeId = 1013;
inline constexpr int kNewVolumeSpinId = 1015;
inline constexpr int kNewVolumeCipherId = 1019;
inline constexpr int kNewVolumeAliasId = 1020;
inline constexpr int kNewVolumeRatioId = 1021;
inline constexpr int kNewVolumePasswordId = 1022;
inline constexpr int kNewVolumeConfirmationId = 1023;
inline constexpr int kNewVolumeCreateId = 1008;

class NewVolumeDialog : public SkinDialog {
  Q_OBJECT
 public:
  // selectionCurrent: IsSelectionCurrent of the region now; logicalDrives: GetLogicalDrives now.
  NewVolumeDialog(QWidget* parent, NewVolumeDialogModel& model, uint32_t diskNumber,
                  std::function<bool()> selectionCurrent, std::function<uint32_t()> logicalDrives);
  ~NewVolumeDialog() override;

  // Runs the dialog modally: true when the model filled its request.
  bool Run();

  QRadioButton* SecureRadio() const { return secure_; }
  QRadioButton* SimpleRadio() const { return simple_; }
  QLineEdit* SizeEdit() const { return size_; }
  UpDown* Spin() const { return spin_; }
  QComboBox* Cipher() const { return cipher_; }
  QLineEdit* Alias() const { return alias_; }
  PasswordEdit* Password() const { return password_; }
  PasswordEdit* Confirmation() const { return confirmation_; }
  SkinButton* CreateButton() const { return create_; }

 protected:
  void PaintContents(QPainter& painter) override;

 private:
  void ShowVolumeType();
  void OnCreate();

  NewVolumeDialogModel& model_;
  uint32_t diskNumber_;
  std::function<bool()> selectionCurrent_;
  std::function<uint32_t()> logicalDrives_;
  bool created_ = false;
  QRadioButton* secure_;
  QRadioButton* simple_;
  QLineEdit* size_;
  UpDown* spin_;
  QComboBox* cipher_;
  QComboBox* ratio_;
  QLineEdit* alias_;
  PasswordEdit* password_;
  PasswordEdit* confirmation_;
  SkinButton* create_;
  SkinButton* cancel_;
};

}  // namespace kelvara
