/*
 * Builds a row of skinned buttons once and repositions them whenever the mode, the action flags or
 * the width change. Layout stores the given state first, then restyles the buttons and places them
 * through Place, which reads the stored mode for the button size. The separator positions worked
 * out there are kept for painting. A width change replays Layout with the stored state, while a
 * refresh event makes the top-level window's RefreshToolbar run. Clicks leave through the one
 * callback with the button's id.
 */
#include "app/frame/toolbar_pane.h"

#include <QPainter>
#include <QResizeEvent>

#include "app/frame/window_messages.h"
#include "app/skin_button.h"
#include "app/skin_picture.h"
#include "platform/message_catalogue.h"

namespace kelvara {

namespace {
// One row per button. The caption is shown in admin mode only; the tooltip is set once, in the
// constructor.
struct ButtonDef {
  int id;
  uint32_t icon;
  uint32_t tooltip;
  uint32_t caption;
};
// Icons, tooltips and captions at creation; the two remote buttons change theirs with the state.
constexpr ButtonDef kButtons[] = {
    {kTbNewVolume, 180, 90, 90},  {kTbDeleteVolume, 182, 91, 91}, {kTbRefresh, 183, 92, 92},
    {kTbLogin, 184, 93, 93},      {kTbLogout, 185, 94, 94},       {kTbSettings, 201, 96, 96},
    {kTbExit, 186, 95, 95},       {kTbServer, 219, 446, 458},     {kTbRemote, 221, 447, 447},
};
constexpr uint32_t kMsgRemoteEnd = 4471;  // "원격 종료"

QString Text(uint32_t id) { return QString::fromStdString(GetMessageText(id)); }
}  // namespace

ToolbarPane::ToolbarPane(QWidget* parent, std::function<void(int)> onButton)
    : QWidget(parent), onButton_(std::move(onButton)) {
  for (const ButtonDef& def : kButtons) {
    // The pane is the Qt parent and deletes the button, so buttons_ holds plain pointers that own
    // nothing.
    auto* button = new SkinButton(this);
    button->SetIcon(def.icon);
    button->SetTooltip(Text(def.tooltip));
    button->setObjectName(QString("toolbar%1").arg(def.id));
    // A click must not take the keyboard focus away from the widget that has it.
    button->setFocusPolicy(Qt::NoFocus);
    int id = def.id;
    connect(button, &QAbstractButton::clicked, this, [this, id] {
      if (onButton_) onButton_(id);
    });
    buttons_[def.id] = button;
  }
}

int ToolbarPane::HeightFor(bool adminMode) {
  if (!adminMode) return kNormalToolbarHeight;
  const SkinPicture& picture = Skins().Get("JPGTOOLBAR", 131);
  // Without the picture, 64 still fits a 56-pixel button with 4 pixels above and below.
  return picture.IsEmpty() ? 64 : picture.Height();
}

// Returns null for an unknown id, whereas Place and Layout use at(), which throws.
SkinButton* ToolbarPane::Button(int id) const {
  auto it = buttons_.find(id);
  return it == buttons_.end() ? nullptr : it->second;
}

void ToolbarPane::Place(int id, int x, bool visible, bool enabled) {
  SkinButton* button = buttons_.at(id);
  if (state_.adminMode) {
    button->setGeometry(x, 4, 56, 56);
  } else {
    button->setGeometry(x, 4, 44, 40);
  }
  button->setEnabled(enabled);
  button->setVisible(visible);
}

void ToolbarPane::Layout(const ToolbarState& state) {
  // Must come before any Place call, because Place sizes by state_.adminMode. From resizeEvent the
  // argument is state_ itself, and the self-assignment is harmless.
  state_ = state;
  const auto& flags = state.actionFlags;
  const bool admin = state.adminMode;
  for (const ButtonDef& def : kButtons) {
    SkinButton* button = buttons_.at(def.id);
    if (admin) {
      button->SetSkin(181, 181, 187, 0, 0, 0, 0, false, 0);
      button->setText(Text(def.caption));
      button->SetTextAlignment(Qt::AlignHCenter, Qt::AlignBottom);
      button->SetTextOffset(0, -3);
    } else {
      button->SetSkin(218, 218, 217, 0, 0, 0, 0, false, 0);
      button->setText(QString());
    }
  }
  // The remote buttons show their state.
  SkinButton* server = buttons_.at(kTbServer);
  server->SetIcon(state.serverListening ? 220 : 219);
  SkinButton* remote = buttons_.at(kTbRemote);
  remote->SetIcon(state.clientConnected ? 223 : 221);
  if (admin) remote->setText(Text(state.clientConnected ? kMsgRemoteEnd : 447));

  if (admin) {
    const bool showNew = flags[0] != 0;
    const bool showDelete = flags[1] != 0;
    Place(kTbNewVolume, 8, showNew, showNew);
    Place(kTbDeleteVolume, showNew ? 72 : 8, showDelete, showDelete);
    const int refreshX = (showNew || showDelete) ? 72 : 8;
    Place(kTbRefresh, refreshX, true, true);
    // Admin buttons advance by 64: 56 wide plus a gap of 8.
    separators_[0] = refreshX + 64;
    int last = refreshX;
    const bool showLogin = flags[3] != 0;
    const bool showLogout = flags[4] != 0;
    int loginX = separators_[0] + 9;
    Place(kTbLogin, loginX, showLogin, showLogin);
    if (showLogin) last = loginX;
    int logoutX = showLogin ? loginX + 64 : loginX;
    Place(kTbLogout, logoutX, showLogout, showLogout);
    if (showLogout) last = logoutX;
    // last is the rightmost button shown before this line. With refresh at 8 and both login (81)
    // and logout (145) shown, it falls at 209; with neither, it coincides with the first separator
    // at 72.
    separators_[1] = last + 64;
    const int settingsX = separators_[1] + 9;
    Place(kTbSettings, settingsX, true, true);
    Place(kTbExit, settingsX + 64, true, true);
    // These two are measured from the right edge, so they move when the pane's width changes.
    Place(kTbServer, width() - 106, true, true);
    Place(kTbRemote, width() - 202, true, true);
  } else {
    Place(kTbNewVolume, 0, false, flags[0] != 0);
    Place(kTbDeleteVolume, 0, false, flags[1] != 0);
    Place(kTbServer, 0, false, true);
    Place(kTbRemote, 0, false, true);
    Place(kTbRefresh, 4, true, true);
    separators_[0] = 52;
    int last = 4;
    const bool showLogin = flags[3] != 0;
    const bool showLogout = flags[4] != 0;
    Place(kTbLogin, 57, showLogin, showLogin);
    if (showLogin) last = 57;
    int logoutX = showLogin ? 105 : 57;
    Place(kTbLogout, logoutX, showLogout, showLogout);
    if (showLogout) last = logoutX;
    // Normal buttons advance by 48: login at 57 and logout at 105 give 153 here, then settings at
    // 158 and exit at 206.
    separators_[1] = last + 48;
    const int settingsX = separators_[1] + 5;
    Place(kTbSettings, settingsX, true, true);
    Place(kTbExit, settingsX + 48, true, true);
  }
  update();
}

void ToolbarPane::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  Skins().Get("JPGTOOLBAR", 131).Draw(painter, 0, 0, width(), height());
  for (int x : separators_) {
    // A grey line with a white one beside it makes the separator look engraved.
    painter.fillRect(QRect(x, 0, 1, height()), QColor(200, 200, 200));
    painter.fillRect(QRect(x + 1, 0, 1, height()), QColor(255, 255, 255));
  }
}

void ToolbarPane::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // No position depends on the height, so a change of height alone needs no new layout.
  if (event->size().width() != event->oldSize().width()) Layout(state_);
}

bool ToolbarPane::event(QEvent* event) {
  if (event->type() == EventTypeFor(WM_APP_TOOLBAR_REFRESH)) {
    // The frame answers with the current state (it knows the server and the clients).
    if (parentWidget()) {
      QWidget* frame = window();
      // Found by name, so RefreshToolbar must be a slot or invokable; the direct call finishes
      // before this handler returns.
      if (frame) QMetaObject::invokeMethod(frame, "RefreshToolbar", Qt::DirectConnection);
    }
    return true;
  }
  return QWidget::event(event);
}

}  // namespace kelvara
