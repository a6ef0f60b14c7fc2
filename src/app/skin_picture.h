// SkinPicture: a JPEG picture from the resources, drawn stretched into a rectangle; and the set of
// skin pictures the application loads once at start.
#pragma once
#include <QImage>
#include <QPainter>
#include <QString>
#include <cstdint>
#include <map>
#include <utility>

namespace kelvara {

class SkinPicture {
 public:
  // density: the screen's vertical pixels per inch (0 reads the screen; a screen reporting 0
  // counts as 96).
  explicit SkinPicture(int density = 0);

  // Loads the picture of resource type and id; false (and an empty picture) when it is missing
  // or cannot be decoded.
  bool LoadFromResource(const QString& type, uint32_t id);
  // Draws the whole picture stretched to (x, y, width, height); nothing when empty.
  void Draw(QPainter& painter, int x, int y, int width, int height) const;

  bool IsEmpty() const { return image_.isNull(); }
  int Width() const { return width_; }
  int Height() const { return height_; }
  uint32_t Id() const { return id_; }
  int Density() const { return density_; }
  const QImage& Image() const { return image_; }

 private:
  int density_;
  QImage image_;
  int width_ = 0;
  int height_ = 0;
  uint32_t id_ = 0;
};

// The skin pictures, one per JPEG resource, loaded in the application's start-up order.
class SkinSet {
 public:
  void LoadAll();
  // The picture of (type, id); an empty picture when it is not part of the set or failed to load.
  const SkinPicture& Get(const QString& type, uint32_t id) const;

 private:
  std::map<std::pair<QString, uint32_t>, SkinPicture> pictures_;
  SkinPicture empty_;
};

// The application's skin set, loaded on first use.
const SkinSet& Skins();
// The dialog header picture ("JPG" 170) that sizes every dialog.
const SkinPicture& HeaderPicture();

}  // namespace kelvara
