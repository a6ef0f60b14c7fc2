// The toolbar pane (resource 130): nine skinned buttons over the "JPGTOOLBAR" picture, laid out
// for the mode and the selection's action flags, with the two separators between the groups.
// Admin mode: 56 x 56 buttons with captions; normal mode: 44 x 40 buttons without, and no
// new-volume, delete-volume or remote buttons.
#pragma once
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <map>

namespace kelvara {

class SkinButton;

inline constexpr int kNormalToolbarHeight = 46;

enum ToolbarButtonId : int {
  kTbNewVolume = 1000, kTbDeleteVolume = 1001, kTbRefresh = 1002, kTbLogin = 1003, kTbLogout = 1004,
  kTbExit = 1005, kTbSettings = 1006, kTbServer = 1007, kTbRemote = 1008
};

struct ToolbarState {
  bool adminMode = true;
  std::array<uint8_t, 12> actionFlags{};
  bool serverListening = false;
  bool clientConnected = false;
};

class ToolbarPane : public QWidget {
  Q_OBJECT
 public:
  // onButton: a click of button id (1000-1008).
  ToolbarPane(QWidget* parent, std::function<void(int id)> onButton);

  // Height of the pane in a mode: the "JPGTOOLBAR" picture's in admin mode, 46 in normal mode.
  static int HeightFor(bool adminMode);
  // Lays the buttons out again for state at the pane's current width.
  void Layout(const ToolbarState& state);
  const ToolbarState& State() const { return state_; }
  SkinButton* Button(int id) const;
  // x of the two separators.
  int FirstSeparatorX() const { return separators_[0]; }
  int SecondSeparatorX() const { return separators_[1]; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void Place(int id, int x, bool visible, bool enabled);

  std::function<void(int)> onButton_;
  std::map<int, SkinButton*> buttons_;
  ToolbarState state_;
  std::array<int, 2> separators_{};
};

}  // namespace kelvara
