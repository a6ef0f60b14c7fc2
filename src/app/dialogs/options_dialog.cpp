// The options dialog.
#include "app/dialogs/options_dialog.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <algorithm>

#include "app/dialogs/dialog_support.h"
#include "app/dialogs/up_down.h"
#include "app/frame/application.h"
#include "app/skin_button.h"
#include "platform/registry_store.h"

namespace kelvara {

namespace {
// Shows three settings with three different lifetimes. The autostart box calls its callback on
// each click, while the admin mode and the logout minutes are only read when the dialog is built
// and written when OnOk runs. The minutes come from the application's cached settings and go back
// to both cache and registry; the admin mode lives in the registry alone. ApplyAutoLogoutBox keeps
// the minutes edit and its spin control in step with their check box.
constexpr uint32_t kMsgTitle = 96, kMsgAutostart = 4401, kMsgAdminMode = 44, kMsgAutoLogout = 43, kMsgMinutes = 362;
constexpr uint32_t kMsgIdleNote = 360, kMsgLossNote = 361, kMsgOk = 9;
}  // namespace

// With the box ticked, "12,000" gives 9999 and "0" gives 0, which OnOk stores just like an
// unticked box.
int AutoLogoutMinutesFromEdit(bool boxChecked, const QString& editText) {
  if (!boxChecked) return 0;
  return static_cast<int>(std::clamp<int64_t>(LeadingNumber(editText), 0, kMaxAutoLogoutMinutes));
}

OptionsDialog::OptionsDialog(QWidget* parent, Application& app, AutostartControl autostart)
    : SkinDialog(parent, kOptionsHeight, kMsgTitle), app_(app), autostartControl_(std::move(autostart)) {
  const int h = HeaderHeight();
  auto box = [this](int id, uint32_t textId, const QRect& place) {
    auto* check = new QCheckBox(CatalogueText(textId), this);
    RegisterControl(check, id);
    check->setGeometry(place);
    return check;
  };
  autostart_ = box(kOptionsAutostartId, kMsgAutostart, QRect(55, h + 20, 300, 15));
  adminMode_ = box(kOptionsAdminModeId, kMsgAdminMode, QRect(55, h + 55, 300, 15));
  autoLogout_ = box(kOptionsAutoLogoutId, kMsgAutoLogout, QRect(55, h + 90, 130, 15));

  const int cached = app.settings.autoLogoutMinutes;
  autoLogout_->setChecked(cached != 0);
  uint32_t lite = 0;
  RegistryStore store;
  // Only whether the read succeeds counts, not the number read: a missing value means admin mode,
  // a stored one means the box is unticked.
  adminMode_->setChecked(!store.ReadDword(setting::kLiteMode, &lite));

  minutes_ = new QLineEdit(this);
  RegisterControl(minutes_, kOptionsMinutesId);
  minutes_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9,]{0,8}"), minutes_));
  minutes_->setGeometry(185, h + 87, 62, 20);
  // While the logout is off the edit offers 10, so ticking the box starts from a usable number.
  minutes_->setText(cached == 0 ? QString("10") : QString::number(cached));
  spin_ = new UpDown(this, minutes_, 1, kMaxAutoLogoutMinutes);
  RegisterControl(spin_, kOptionsSpinId);

  ok_ = AddActionButton(kOptionsOkId, kMsgOk);
  SkinButton* cancel = AddActionButton(kCancelButtonId, kMsgCancel);
  PlaceActionButtonPair(ok_, cancel, width(), 286);
  connect(ok_, &QAbstractButton::clicked, this, [this] { OnOk(); });

  first_.LoadFromResource("JPG", 204);
  second_.LoadFromResource("JPG", 203);
  // Called once by hand, because setChecked does not emit clicked and the handler connected below
  // would not set the initial state.
  ApplyAutoLogoutBox();
  connect(autoLogout_, &QCheckBox::clicked, this, [this] { ApplyAutoLogoutBox(); });

  // The start at logon acts at once and is not undone by cancel.
  if (autostartControl_.isEnabled && autostartControl_.setEnabled) {
    autostart_->setChecked(autostartControl_.isEnabled());
    // clicked fires for user actions and not for setChecked, so putting the box back after a
    // failure does not call setEnabled again.
    connect(autostart_, &QCheckBox::clicked, this, [this](bool checked) {
      if (!autostartControl_.setEnabled(checked)) autostart_->setChecked(!checked);
    });
  } else {
    autostart_->setEnabled(false);
  }
  CentreWindow();
}

void OptionsDialog::ApplyAutoLogoutBox() {
  const bool on = autoLogout_->isChecked();
  minutes_->setEnabled(on);
  spin_->setEnabled(on);
  // The edit goes back to the rectangle the constructor gave it before the spin control attaches
  // again, so repeated clicks start from the same geometry.
  minutes_->setGeometry(185, HeaderHeight() + 87, 62, 20);
  spin_->Attach();
}

void OptionsDialog::OnOk() {
  const int minutes = AutoLogoutMinutesFromEdit(autoLogout_->isChecked(), minutes_->text());
  app_.settings.autoLogoutMinutes = minutes;
  RegistryStore store;
  // Failed writes are not reported: the cache already holds the new minutes.
  if (minutes == 0) store.DeleteSetting(setting::kAutoLogout);
  else store.WriteDword(setting::kAutoLogout, static_cast<uint32_t>(minutes));
  // The reverse of the read in the constructor: ticked removes the value, unticked writes 1.
  if (adminMode_->isChecked()) store.DeleteSetting(setting::kLiteMode);
  else store.WriteDword(setting::kLiteMode, 1);
  accept();
}

void OptionsDialog::PaintContents(QPainter& painter) {
  const int h = HeaderHeight();
  DrawDialogText(painter, 252, h + 91, CatalogueText(kMsgMinutes));
  // A picture that did not load is skipped; its note keeps its place at x 80.
  if (!first_.IsEmpty()) first_.Draw(painter, 45, h + 130, first_.Width(), first_.Height());
  DrawDialogText(painter, 80, h + 131, CatalogueText(kMsgIdleNote));
  if (!second_.IsEmpty()) second_.Draw(painter, 45, h + 177, second_.Width(), second_.Height());
  DrawDialogText(painter, 80, h + 178, CatalogueText(kMsgLossNote));
}

}  // namespace kelvara
