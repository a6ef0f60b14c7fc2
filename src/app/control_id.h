// Control ids and dialog groups on Qt widgets: the dialogs of the program address their controls
// by the numeric ids of their dialog resources, and radio buttons exclude each other within a
// group (from a control marked as a group start up to the next one, in creation order).
#pragma once
#include <QWidget>
#include <vector>

namespace kelvara {

void SetControlId(QWidget* control, int id);
// The control's id, or -1 when it has none.
int ControlId(const QWidget* control);
// The first child of dialog (at any depth) with that id, or nullptr.
QWidget* FindControl(QWidget* dialog, int id);

void SetGroupStart(QWidget* control, bool start = true);
bool IsGroupStart(const QWidget* control);
// Every control of control's group in walking order, starting with control itself. Without any
// group start among the siblings the group is all of them.
std::vector<QWidget*> DialogGroup(QWidget* control);

}  // namespace kelvara
