// DarkEdit: an edit control with light text on a dark background.
#pragma once
#include <QColor>
#include <QLineEdit>

namespace kelvara {

inline const QColor kDarkEditBackground(65, 66, 86);
inline const QColor kDarkEditText(254, 254, 254);

class DarkEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit DarkEdit(QWidget* parent = nullptr);
};

}  // namespace kelvara
