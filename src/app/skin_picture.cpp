// JPEG skins. The picture's size is carried through hundredths of a millimetre and back to pixels
// at the screen's density, as the original picture loader reports it.
#include "app/skin_picture.h"

#include <QGuiApplication>
#include <QScreen>
#include <vector>

#include "app/gdi_compat.h"
#include "app/resources.h"

namespace kelvara {

namespace {
int ScreenDensity() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const int dpi = screen ? qRound(screen->logicalDotsPerInchY()) : 0;
  return dpi > 0 ? dpi : 96;
}
}  // namespace

SkinPicture::SkinPicture(int density) : density_(density > 0 ? density : ScreenDensity()) {}

bool SkinPicture::LoadFromResource(const QString& type, uint32_t id) {
  image_ = QImage();
  width_ = height_ = 0;
  const QByteArray bytes = LoadResourceBytes(type, id);
  if (bytes.isEmpty()) return false;
  QImage image;
  if (!image.loadFromData(bytes)) return false;
  image_ = image;
  // The loader reports the size at 96 pixels per inch in hundredths of a millimetre.
  const int himetricWidth = MulDiv(image.width(), 2540, 96);
  const int himetricHeight = MulDiv(image.height(), 2540, 96);
  width_ = MulDiv(MulDiv(himetricWidth, 96, 2540), density_, 96);
  height_ = MulDiv(MulDiv(himetricHeight, 96, 2540), density_, 96);
  id_ = id;
  return true;
}

void SkinPicture::Draw(QPainter& painter, int x, int y, int width, int height) const {
  if (image_.isNull() || width <= 0 || height <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter.drawImage(QRect(x, y, width, height), image_);
  painter.restore();
}

void SkinSet::LoadAll() {
  struct Group {
    const char* type;
    std::vector<uint32_t> ids;
  };
  static const Group kOrder[] = {
      {"JPGTOOLBAR", {131}},
      {"JPGPANEUP", {145, 146, 225, 224}},
      {"JPGDRIVEFREE", {152, 153, 154, 151}},
      {"JPGDRIVEFREE_EXT", {156, 157, 158, 155}},
      {"JPGDRIVEFREE_UNALO", {161, 160}},
      {"JPGDRIVEFREE_LDM", {178, 177}},
      {"JPGDRIVEFREE_SEC", {190, 189, 193, 194}},
      {"JPG", {170}},
      {"JPGSPLITBAR", {136, 135}},
  };
  for (const auto& [type, ids] : kOrder) {
    for (uint32_t id : ids) {
      SkinPicture picture;
      picture.LoadFromResource(type, id);
      pictures_.insert_or_assign({QString(type), id}, picture);
    }
  }
}

const SkinPicture& SkinSet::Get(const QString& type, uint32_t id) const {
  auto it = pictures_.find({type, id});
  return it == pictures_.end() ? empty_ : it->second;
}

const SkinSet& Skins() {
  static const SkinSet set = [] {
    SkinSet s;
    s.LoadAll();
    return s;
  }();
  return set;
}

const SkinPicture& HeaderPicture() { return Skins().Get("JPG", 170); }

}  // namespace kelvara
