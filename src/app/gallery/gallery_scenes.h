// The gallery's pictures: every skinned control in every state, the dialog header, a dialog, the
// about box and message boxes, and a sheet of every resource. The GUI tests render through the
// same helpers.
#pragma once
#include <QImage>
#include <QString>
#include <vector>

class QWidget;

namespace kelvara {
class SkinButton;
}

namespace kelvara::gallery {

enum class ButtonState { Normal, Hover, Pressed, Disabled, Checked, DisabledChecked };
const char* ButtonStateName(ButtonState state);

// Renders a widget and its children as the screen shows them (the widget is shown on the current
// platform first, e.g. offscreen).
QImage RenderWidget(QWidget* widget);
// Puts a button into a state by the same events a user produces (mouse move, press) or the
// calls a dialog makes (disable, set-check).
void PutInState(SkinButton* button, ButtonState state);

struct Scene {
  QString fileName;  // e.g. "buttons_action.png"
  QImage image;
};
std::vector<Scene> RenderAllScenes();

}  // namespace kelvara::gallery
