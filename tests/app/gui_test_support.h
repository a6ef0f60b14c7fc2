// Pixel helpers of the GUI tests: render, find ink, compare.
#pragma once
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <functional>
#include <vector>

namespace kelvara::testing {

// A white image of size with whatever draw paints on it.
QImage Paint(const QSize& size, const std::function<void(QPainter&)>& draw, QColor background = Qt::white);

// Bounding box of the pixels that differ from background (by more than tolerance in a channel).
QRect InkBounds(const QImage& image, QColor background = Qt::white, int tolerance = 8,
                const QRect& within = QRect());
// Bounding box of the pixels that are exactly color (within tolerance).
QRect ColorBounds(const QImage& image, QColor color, int tolerance = 0, const QRect& within = QRect());
int CountColor(const QImage& image, QColor color, int tolerance = 0, const QRect& within = QRect());
// The [top, bottom] row ranges that hold ink, top to bottom.
std::vector<std::pair<int, int>> InkBands(const QImage& image, QColor background = Qt::white, int tolerance = 8,
                                          const QRect& within = QRect());
bool SameColor(QRgb a, QColor b, int tolerance = 0);
// Number of pixels that differ between two images of the same size (inside within, if given).
int DifferingPixels(const QImage& a, const QImage& b, const QRect& within = QRect());

}  // namespace kelvara::testing
