// The secure volume properties dialog over VolumePropertiesModel: what the header says about the
// volume, each value marked up, and the alias edit that OK writes back. Enter is OK.
#pragma once
#include "app/dialog_look.h"
#include "login/volume_properties.h"

class QLineEdit;

namespace kelvara {

inline constexpr int kPropertiesAliasId = 1020;
inline constexpr int kPropertiesOkId = 1;
inline constexpr int kPropertiesHeight = 340;

class VolumePropertiesDialog : public SkinDialog {
  Q_OBJECT
 public:
  VolumePropertiesDialog(QWidget* parent, VolumePropertiesModel& model);

  QLineEdit* Alias() const { return alias_; }
  SkinButton* OkButton() const { return ok_; }

 protected:
  void PaintContents(QPainter& painter) override;
  void OnEnter() override;

 private:
  void OnOk();

  VolumePropertiesModel& model_;
  QLineEdit* alias_;
  SkinButton* ok_;
};

}  // namespace kelvara
