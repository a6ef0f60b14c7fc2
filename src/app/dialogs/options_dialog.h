// The options dialog (resource 202, 446 x 350): start at logon (acts at once), admin mode at the
// next start (LiteMode) and the automatic logout minutes (AutoLogout and the application's cache).
// OK stores the last two; cancel, the close button and Escape store nothing; Enter does nothing.
#pragma once
#include <QString>
#include <functional>

#include "app/dialog_look.h"
#include "app/skin_picture.h"

class QCheckBox;
class QLineEdit;

namespace kelvara {

class Application;
class UpDown;

inline constexpr int kOptionsAutostartId = 1067;
inline constexpr int kOptionsAdminModeId = 1055;
inline constexpr int kOptionsAutoLogoutId = 1031;
inline constexpr int kOptionsMinutesId = 1032;
inline constexpr int kOptionsSpinId = 1034;
inline constexpr int kOptionsOkId = 1026;
inline constexpr int kOptionsHeight = 350;
inline constexpr int kMaxAutoLogoutMinutes = 9999;

// The minutes OK stores: 0 when the box is unchecked; else the edit's number without its commas,
// clamped into 0..9999.
int AutoLogoutMinutesFromEdit(bool boxChecked, const QString& editText);

// The start at logon, once it can be switched; until then the box is shown disabled.
struct AutostartControl {
  std::function<bool()> isEnabled;
  // Switches the start at logon; false when that failed (the box is put back).
  std::function<bool(bool enable)> setEnabled;
};

class OptionsDialog : public SkinDialog {
  Q_OBJECT
 public:
  OptionsDialog(QWidget* parent, Application& app, AutostartControl autostart = {});

  QCheckBox* AutostartBox() const { return autostart_; }
  QCheckBox* AdminModeBox() const { return adminMode_; }
  QCheckBox* AutoLogoutBox() const { return autoLogout_; }
  QLineEdit* MinutesEdit() const { return minutes_; }
  UpDown* Spin() const { return spin_; }
  SkinButton* OkButton() const { return ok_; }

 protected:
  void PaintContents(QPainter& painter) override;

 private:
  void ApplyAutoLogoutBox();
  void OnOk();

  Application& app_;
  AutostartControl autostartControl_;
  QCheckBox* autostart_;
  QCheckBox* adminMode_;
  QCheckBox* autoLogout_;
  QLineEdit* minutes_;
  UpDown* spin_;
  SkinButton* ok_;
  SkinPicture first_, second_;
};

}  // namespace kelvara
