// Control ids and groups kept as widget properties.
#include "app/control_id.h"

#include <QVariant>

namespace kelvara {

namespace {
constexpr const char* kIdProperty = "kelvaraControlId";
constexpr const char* kGroupProperty = "kelvaraGroupStart";
}  // namespace

void SetControlId(QWidget* control, int id) { control->setProperty(kIdProperty, id); }

int ControlId(const QWidget* control) {
  // An unset property yields an invalid QVariant, whose toInt() would be 0. The validity test
  // keeps "no id" apart from a real id 0.
  const QVariant v = control->property(kIdProperty);
  return v.isValid() ? v.toInt() : -1;
}

// The dialog itself is not tested. Searching for -1 would match the first child that has no id.
QWidget* FindControl(QWidget* dialog, int id) {
  for (QWidget* child : dialog->findChildren<QWidget*>()) {
    if (ControlId(child) == id) return child;
  }
  return nullptr;
}

void SetGroupStart(QWidget* control, bool start) { control->setProperty(kGroupProperty, start); }

bool IsGroupStart(const QWidget* control) { return control->property(kGroupProperty).toBool(); }

std::vector<QWidget*> DialogGroup(QWidget* control) {
  std::vector<QWidget*> siblings;
  if (QWidget* parent = control->parentWidget()) {
    for (QObject* o : parent->children()) {
      QWidget* w = qobject_cast<QWidget*>(o);
      // Child windows, such as an owned dialog, share the parent but are not controls in it.
      if (w && !w->isWindow()) siblings.push_back(w);
    }
  } else {
    siblings.push_back(control);
  }
  size_t self = 0;
  while (self < siblings.size() && siblings[self] != control) ++self;
  // A control that is itself a window was filtered out above, so it forms a group alone.
  if (self == siblings.size()) return {control};

  size_t first = self;
  while (first > 0 && !IsGroupStart(siblings[first])) --first;
  if (!IsGroupStart(siblings[first])) first = 0;
  size_t end = self + 1;
  while (end < siblings.size() && !IsGroupStart(siblings[end])) ++end;
  bool anyStart = false;
  for (QWidget* w : siblings) anyStart = anyStart || IsGroupStart(w);
  if (!anyStart) {
    first = 0;
    end = siblings.size();
  }

  std::vector<QWidget*> group;
  const size_t count = end - first;
  // The walk wraps round inside the group. With six siblings, starts at 0 and 3 and control at 4,
  // first is 3 and end is 6, giving the order 4, 5, 3.
  for (size_t k = 0; k < count; ++k) group.push_back(siblings[first + (self - first + k) % count]);
  return group;
}

}  // namespace kelvara
