// The shrink dialog as a user sees it after the query, over a table of the gallery's own that
// answers at once (no volume is touched).
#include "shrink_scenes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>

#include "app/dialogs/shrink_dialog.h"
#include "app/frame/application.h"
#include "app/skin_button.h"

namespace kelvara::gallery {

namespace {

uint64_t galleryMaximum = 0;

int32_t GalleryQuery(char, uint64_t* maxMb) {
  *maxMb = galleryMaximum;
  return 1;
}

bool GalleryTotal(char, uint64_t* bytes) {
  *bytes = 10000ull << 20;
  return true;
}

QImage RenderAfterQuery(uint64_t maximum, const char* typed) {
  galleryMaximum = maximum;
  ShrinkOps ops;
  ops.queryMaxShrink = GalleryQuery;
  VolumeSelection selection{};
  selection.record.driveLetter = 'E';
  selection.record.ntfs = 1;
  ShrinkDialog dialog(nullptr, selection, ops, GalleryTotal);
  dialog.show();
  QElapsedTimer clock;
  clock.start();
  while (!dialog.CancelButton()->isEnabled() && clock.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  if (typed) dialog.AmountEdit()->setText(QString::fromLatin1(typed));
  QImage image = RenderWidget(&dialog);
  dialog.hide();
  return image;
}

}  // namespace

std::vector<Scene> RenderShrinkScenes() {
  Application app;
  std::vector<Scene> scenes;
  scenes.push_back({"dialog_shrink.png", RenderAfterQuery(7442, "2500")});
  scenes.push_back({"dialog_shrink_nothing.png", RenderAfterQuery(0, nullptr)});
  return scenes;
}

}  // namespace kelvara::gallery
