// The confirmation dialog (resource 205) of the logout and the volume deletion: a marked-up
// body, an optional warning picture, an optional check box that must be ticked before the accept
// button (1026) works, and the accept and cancel (1006) pair 64 pixels above the bottom edge.
#pragma once
#include <QString>

#include "app/dialog_look.h"
#include "app/skin_picture.h"
#include "login/logout.h"

class QCheckBox;

namespace kelvara {

inline constexpr int kConfirmAcceptId = 1026;
inline constexpr int kConfirmCheckBoxId = 1066;

struct ConfirmDialogSpec {
  ConfirmDialogLayout layout;  // size, texts, buttons
  QString checkBoxText;        // shown when layout.checkBoxShown
  uint32_t pictureId = 0;      // "JPG" picture beside the body, 0 for none
};

// The deletion's confirmation: title and accept "볼륨 삭제", body 314, the warning picture 206
// and the check box "볼륨 내의 모든 데이터를 삭제 합니다.".
ConfirmDialogSpec DeleteConfirmSpec();
ConfirmDialogSpec LogoutConfirmSpec();

class ConfirmDialog : public SkinDialog {
  Q_OBJECT
 public:
  ConfirmDialog(QWidget* parent, const ConfirmDialogSpec& spec);

  SkinButton* AcceptButton() const { return accept_; }
  SkinButton* CancelButton() const { return cancel_; }
  QCheckBox* CheckBox() const { return check_; }
  // Where the body text starts.
  QPoint BodyOrigin() const;

 protected:
  void PaintContents(QPainter& painter) override;

 private:
  ConfirmDialogSpec spec_;
  SkinButton* accept_;
  SkinButton* cancel_;
  QCheckBox* check_ = nullptr;
  SkinPicture picture_;
};

}  // namespace kelvara
