// UpDown: the up-down (spin) control attached to a number edit. Its arrows and the Up and Down
// keys in the edit step the number within the range and write it back with thousands
// separators ("1,000"), as the system's control does; the dialogs strip the commas when they read.
#pragma once
#include <QWidget>
#include <cstdint>

class QLineEdit;
class QToolButton;

namespace kelvara {

class UpDown : public QWidget {
  Q_OBJECT
 public:
  UpDown(QWidget* parent, QLineEdit* buddy, int64_t minimum, int64_t maximum);

  void SetRange(int64_t minimum, int64_t maximum);
  // Attaches to the edit again: placed right beside it, its height.
  void Attach();
  void Step(int direction);
  QToolButton* UpButton() const { return up_; }
  QToolButton* DownButton() const { return down_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QLineEdit* buddy_;
  QToolButton* up_;
  QToolButton* down_;
  int64_t minimum_;
  int64_t maximum_;
};

// "12,345" → 12345: the commas are dropped and the leading decimal digits read (0 without any).
int64_t LeadingNumber(const QString& text);
// 1000 → "1,000".
QString WithThousandsSeparators(int64_t value);

}  // namespace kelvara
