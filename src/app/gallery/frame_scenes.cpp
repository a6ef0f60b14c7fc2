/*
 * Renders the main frame in admin and normal mode and the busy popup with two texts. Each picture
 * builds its own Application, so the mode and flags set for one do not reach the next. These
 * values go in before the frame is created, and the toolbar is refreshed before the rendering.
 */
#include "frame_scenes.h"

#include <QCoreApplication>

#include "app/frame/application.h"
#include "app/frame/busy_popup.h"
#include "app/frame/main_frame.h"

namespace kelvara::gallery {

namespace {
QImage FrameScene(bool adminMode, bool volumeSelected) {
  Application app;
  app.settings.adminMode = adminMode ? 1 : 0;
  if (volumeSelected) {
    // A logged-out secure volume selected: delete and log in are offered.
    app.actionFlags[kActDeleteVolume] = 1;
    app.actionFlags[kActLogin] = 1;
  }
  CMainFrame frame(app, FrameServices{});
  frame.Create(false);
  frame.RefreshToolbar();
  QImage image = RenderWidget(&frame);
  // Set once the picture is taken but before the return, because the frame is destroyed there,
  // ahead of the Application it refers to.
  app.exiting = true;
  return image;
}

QImage BusyPopupScene(uint32_t textId) {
  Application app;
  BusyPopup popup(nullptr, textId, 348);
  for (int i = 0; i < 6; ++i) popup.Step();
  return RenderWidget(&popup);
}
}  // namespace

std::vector<Scene> RenderFrameScenes() {
  std::vector<Scene> scenes;
  scenes.push_back({"frame_admin.png", FrameScene(true, false)});
  scenes.push_back({"frame_admin_volume.png", FrameScene(true, true)});
  scenes.push_back({"frame_normal.png", FrameScene(false, true)});
  scenes.push_back({"busy_popup.png", BusyPopupScene(205)});
  scenes.push_back({"busy_popup_updating.png", BusyPopupScene(206)});
  return scenes;
}

}  // namespace kelvara::gallery
