/*
 * Renders drawings into images and measures them pixel by pixel. Paint makes the picture; the
 * other functions reduce a picture to a rectangle, a count or row ranges. SameColor is the shared
 * colour test of the bounds, the count and the bands, while DifferingPixels compares raw values. A
 * null within means the whole image; any other is clipped to it.
 */
#include "gui_test_support.h"

#include <cstdlib>

namespace kelvara::testing {

QImage Paint(const QSize& size, const std::function<void(QPainter&)>& draw, QColor background) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(background);
  QPainter p(&image);
  draw(p);
  p.end();
  return image;
}

bool SameColor(QRgb a, QColor b, int tolerance) {
  return std::abs(qRed(a) - b.red()) <= tolerance && std::abs(qGreen(a) - b.green()) <= tolerance &&
         std::abs(qBlue(a) - b.blue()) <= tolerance;
}

namespace {
template <typename Pred>
QRect Bounds(const QImage& image, const QRect& within, Pred pred) {
  const QRect area = within.isNull() ? image.rect() : within.intersected(image.rect());
  // r stays -1 when no pixel matches, which gives a null QRect. The corners are inclusive, so a
  // single match gives a 1 x 1 rectangle.
  int l = INT32_MAX, t = INT32_MAX, r = -1, b = -1;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (pred(image.pixel(x, y))) {
        l = std::min(l, x);
        t = std::min(t, y);
        r = std::max(r, x);
        b = std::max(b, y);
      }
    }
  }
  return r < 0 ? QRect() : QRect(QPoint(l, t), QPoint(r, b));
}
}  // namespace

QRect InkBounds(const QImage& image, QColor background, int tolerance, const QRect& within) {
  return Bounds(image, within, [&](QRgb p) { return !SameColor(p, background, tolerance); });
}

QRect ColorBounds(const QImage& image, QColor color, int tolerance, const QRect& within) {
  return Bounds(image, within, [&](QRgb p) { return SameColor(p, color, tolerance); });
}

int CountColor(const QImage& image, QColor color, int tolerance, const QRect& within) {
  const QRect area = within.isNull() ? image.rect() : within.intersected(image.rect());
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) n += SameColor(image.pixel(x, y), color, tolerance);
  return n;
}

std::vector<std::pair<int, int>> InkBands(const QImage& image, QColor background, int tolerance, const QRect& within) {
  const QRect area = within.isNull() ? image.rect() : within.intersected(image.rect());
  std::vector<std::pair<int, int>> bands;
  int start = -1;
  // Runs one row past the area; that row counts as empty and closes a band touching the bottom.
  // With rows 0 to 4 and ink in 2 to 4, y = 5 adds (2, 4).
  for (int y = area.top(); y <= area.bottom() + 1; ++y) {
    bool ink = false;
    if (y <= area.bottom()) {
      for (int x = area.left(); x <= area.right() && !ink; ++x) ink = !SameColor(image.pixel(x, y), background, tolerance);
    }
    if (ink && start < 0) start = y;
    if (!ink && start >= 0) {
      bands.emplace_back(start, y - 1);
      start = -1;
    }
  }
  return bands;
}

int DifferingPixels(const QImage& a, const QImage& b, const QRect& within) {
  // -1 cannot be mistaken for a count, so a size mismatch differs from 0, no difference.
  if (a.size() != b.size()) return -1;
  const QRect area = within.isNull() ? a.rect() : within.intersected(a.rect());
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) n += (a.pixel(x, y) & 0xFFFFFF) != (b.pixel(x, y) & 0xFFFFFF);
  return n;
}

}  // namespace kelvara::testing
