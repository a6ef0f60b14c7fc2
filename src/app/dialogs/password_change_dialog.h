// The password change dialog over PasswordChangeModel: the current, new and confirmation
// passwords and the rule; "변경" and Enter run the model and do what its verdict says (the
// message, the fields it empties, the focus, whether the dialog closes).
#pragma once
#include "app/dialog_look.h"
#include "login/password_change.h"

namespace kelvara {

class PasswordEdit;

inline constexpr int kPasswordCurrentId = 1027;
inline constexpr int kPasswordNewId = 1028;
inline constexpr int kPasswordConfirmationId = 1029;
inline constexpr int kPasswordChangeId = 1026;
inline constexpr int kPasswordChangeHeight = 330;

class PasswordChangeDialog : public SkinDialog {
  Q_OBJECT
 public:
  PasswordChangeDialog(QWidget* parent, PasswordChangeModel& model);
  ~PasswordChangeDialog() override;

  PasswordEdit* Current() const { return current_; }
  PasswordEdit* NewPassword() const { return new_; }
  PasswordEdit* Confirmation() const { return confirmation_; }
  SkinButton* ChangeButton() const { return change_; }

 protected:
  void PaintContents(QPainter& painter) override;
  void OnEnter() override;

 private:
  void OnChange();

  PasswordChangeModel& model_;
  PasswordEdit* current_;
  PasswordEdit* new_;
  PasswordEdit* confirmation_;
  SkinButton* change_;
};

}  // namespace kelvara
