// Paints every skin picture, button bitmap, icon and cursor of the program into files and
// writes the Qt resource list that compiles them into the GUI. Run at build time:
//   kelvara-skin-generator OUTDIR
// Files are named <TYPE>/<id>.<ext> (icons <id>_<size>.png); the resource module of the GUI
// looks them up by the same (type, id) pair that the program's windows use.
//
// One look throughout: a dark slate header band, light panels, soft vertical gradients for
// buttons (normal), a warm highlight for hover, and the orange-red of secure volumes.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <QTextStream>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Palette shared by all pictures.
const QColor kHeaderTop(58, 60, 80);
// HeaderBand and CloseButton both run their gradient between this pair, which is what lets the
// close button blend into the header it is drawn over.
const QColor kHeaderBottom(33, 34, 48);
const QColor kAccent(255, 87, 6);        // secure-volume orange-red
const QColor kAccentDeep(255, 35, 11);   // warning red-orange of the texts
const QColor kPanelTop(252, 252, 254);
const QColor kPanelBottom(236, 237, 242);
const QColor kBlue(11, 102, 173);
const QColor kSlate(82, 86, 104);

// Set once in main before the first picture is painted; Save and WriteQrc build their output paths
// from it.
QString gOutDir;
// Paths relative to gOutDir, in the order they were saved. WriteQrc turns this list into the
// resource list, so a picture saved after it has run would be on disk but not in the GUI.
QStringList gFiles;

// Writes one picture and records it for WriteQrc. A failed write ends the whole program with code
// 1, so a build stops instead of going on with a list that lacks a picture. The default quality of
// -1 leaves the setting to Qt's writer for the format.
void Save(const QImage& image, const QString& type, const QString& name, const char* format,
          int quality = -1) {
  // The folder of a type is made when its first picture arrives; for later pictures of that type
  // mkpath finds it there and succeeds.
  QDir().mkpath(gOutDir + "/" + type);
  const QString relative = type + "/" + name;
  if (!image.save(gOutDir + "/" + relative, format, quality)) {
    std::fprintf(stderr, "skin generator: cannot write %s\n", qPrintable(relative));
    std::exit(1);
  }
  // Reached after a successful write, so the list names no file that is missing.
  gFiles << relative;
}

// The fill is needed because a new QImage holds uninitialised pixels. Pictures with an alpha
// channel start transparent, the others white, so a painter that leaves pixels untouched still
// gives a defined result.
QImage NewImage(int w, int h, QImage::Format format = QImage::Format_RGB32) {
  QImage image(w, h, format);
  image.fill(format == QImage::Format_ARGB32 ? Qt::transparent : Qt::white);
  return image;
}

// JPEG has no alpha channel, so the picture is brought to an opaque format first. The id becomes
// the file name: type JPG and id 170 give JPG/170.jpg.
void SaveJpeg(const QString& type, int id, const QImage& image) {
  Save(image.convertToFormat(QImage::Format_RGB32), type, QString::number(id) + ".jpg", "JPG", 95);
}

// Button skins are 24-bit bitmaps.
void SaveBitmap(int id, const QImage& image) {
  Save(image.convertToFormat(QImage::Format_RGB888), "BITMAP", QString::number(id) + ".bmp", "BMP");
}

// Blends each channel in a straight line: t = 0 gives a, t = 1 gives b. A red of 250 against 226
// at t = 0.5 gives 238. Alpha is not taken over, so the result is opaque, and t is not clamped, so
// callers keep it between 0 and 1.
QColor Mix(const QColor& a, const QColor& b, double t) {
  return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                          a.blueF() + (b.blueF() - a.blueF()) * t);
}

// The gradient runs down the left edge of r, so the colour depends on the height alone and each
// row has one colour across the full width.
void FillVertical(QPainter& p, const QRectF& r, const QColor& top, const QColor& bottom) {
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.fillRect(r, g);
}

// The toolbar background at a relative height t (0 top, 1 bottom); the toolbar buttons' normal
// bitmaps repeat it so that they sit invisibly on the toolbar.
QColor ToolbarAt(double t) { return Mix(QColor(250, 250, 252), QColor(226, 228, 236), t); }

// Paints r as a slice of the toolbar, where t0 and t1 are the relative toolbar heights of its top
// and bottom edge. As ToolbarAt is linear, a gradient between its two end colours matches the same
// rows of the full toolbar.
void PaintToolbarSpan(QPainter& p, const QRect& r, double t0, double t1) {
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, ToolbarAt(t0));
  g.setColorAt(1, ToolbarAt(t1));
  p.fillRect(r, g);
}

// Draws a rounded box with a diagonal cross at its centre. A null border means no outline. The
// painter's state is saved and restored, so the caller's pen, brush and render hints survive the
// call.
void PaintCloseMark(QPainter& p, const QRectF& box, const QColor& background, const QColor& cross,
                    const QColor* border) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath rounded;
  // The half-pixel inset puts the centre of a one-pixel outline on pixel centres, which keeps it
  // sharp along the straight sides and inside the box.
  rounded.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
  p.fillPath(rounded, background);
  if (border) {
    p.setPen(QPen(*border, 1));
    p.drawPath(rounded);
  }
  QPen pen(cross, 2.0, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  const QPointF c = box.center();
  // Half the extent of the cross. In the 25 x 24 box at the origin the centre is (12.5, 12), so
  // the strokes run from x 8 to 17 and from y 7.5 to 16.5, before the round caps.
  const double d = 4.5;
  p.drawLine(QPointF(c.x() - d, c.y() - d), QPointF(c.x() + d, c.y() + d));
  p.drawLine(QPointF(c.x() - d, c.y() + d), QPointF(c.x() + d, c.y() - d));
  p.restore();
}

// ---- pictures of the dialogs ----

void HeaderBand(QPainter& p, int w, int h) {
  FillVertical(p, QRectF(0, 0, w, h), kHeaderTop, kHeaderBottom);
  // a faint light line under the top edge and the accent rule along the bottom
  p.fillRect(QRect(0, 0, w, 1), QColor(92, 95, 120));
  // Drawn after the gradient so that it replaces the band's last two rows: 53 and 54 of a header
  // 55 high.
  p.fillRect(QRect(0, h - 2, w, 2), kAccent);
}

QImage DialogHeader() {  // JPG 170
  QImage image = NewImage(446, 55);
  QPainter p(&image);
  HeaderBand(p, 446, 55);
  // the small emblem left of the title
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(kAccent);
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(8, 17, 8, 14), 2, 2);
  // the close mark where every dialog puts its close button (412, 12, 25 x 24)
  PaintCloseMark(p, QRectF(412, 12, 25, 24), QColor(70, 72, 94), QColor(220, 222, 232), nullptr);
  return image;
}

QImage BusyHeader() {  // JPG 198: the busy popup's band, without a close mark
  QImage image = NewImage(446, 55);
  QPainter p(&image);
  HeaderBand(p, 446, 55);
  p.setRenderHint(QPainter::Antialiasing);
  // an hourglass emblem: two glass halves between two plates, sand in the lower half
  p.setPen(QPen(QColor(220, 222, 232), 1.6));
  p.setBrush(QColor(90, 94, 120));
  QPolygonF upper, lower;
  upper << QPointF(16, 16) << QPointF(30, 16) << QPointF(23, 27);
  lower << QPointF(23, 27) << QPointF(30, 38) << QPointF(16, 38);
  p.drawPolygon(upper);
  p.drawPolygon(lower);
  p.setPen(Qt::NoPen);
  p.setBrush(kAccent);
  QPolygonF sand;
  // The sand lies inside the lower glass triangle, which reaches from (23, 27) down to y 38, so a
  // rim of glass stays visible around it.
  sand << QPointF(23, 31) << QPointF(28, 37) << QPointF(18, 37);
  p.drawPolygon(sand);
  // The plates come last because their thick strokes at y 15 and 39 overlap the outer edges of the
  // glass at y 16 and 38.
  p.setPen(QPen(QColor(220, 222, 232), 2.4, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(13, 15), QPointF(33, 15));
  p.drawLine(QPointF(13, 39), QPointF(33, 39));
  return image;
}

QImage ProgressTrack() {  // JPG 200
  QImage image = NewImage(322, 14);
  QPainter p(&image);
  FillVertical(p, QRectF(0, 0, 322, 14), QColor(214, 216, 224), QColor(238, 239, 244));
  p.setPen(QColor(160, 163, 178));
  // An outline drawn with a one-pixel pen reaches one pixel further than the given width and
  // height. Passing 321 and 13 therefore puts its right and bottom sides on column 321 and row 13,
  // the last of a 322 x 14 picture. ProgressMark does the same with 13 and 13.
  p.drawRect(0, 0, 321, 13);
  return image;
}

QImage ProgressMark() {  // JPG 199
  QImage image = NewImage(14, 14);
  QPainter p(&image);
  FillVertical(p, QRectF(0, 0, 14, 14), QColor(255, 140, 70), kAccentDeep);
  p.setPen(QColor(190, 40, 0));
  p.drawRect(0, 0, 13, 13);
  return image;
}

QImage CircledDigit(int digit) {  // JPG 204 (1) and 203 (2), 28 x 27
  QImage image = NewImage(28, 27);
  // The picture cannot be transparent, so the area around the disc takes a light panel colour in
  // place of white, and the smoothed edge of the disc blends into that colour.
  image.fill(QColor(246, 247, 250));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // The gradient starts at (11, 10), up and left of the disc's centre at (14, 13.5), which gives
  // the disc a highlight as if lit from that side.
  QRadialGradient g(QPointF(11, 10), 16);
  g.setColorAt(0, QColor(255, 150, 90));
  g.setColorAt(1, kAccent);
  p.setBrush(g);
  p.drawEllipse(QRectF(1.5, 1, 25, 25));
  // The digit is drawn with the fonts of the machine that runs the build. If this family is not
  // installed, Qt picks a substitute and the picture changes with it.
  QFont font("NanumGothic");
  font.setPixelSize(16);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  // Uses the rectangle of the disc itself, so moving or resizing one without the other takes the
  // digit off centre.
  p.drawText(QRectF(1.5, 1, 25, 25), Qt::AlignCenter, QString::number(digit));
  return image;
}

// Draws the sign at the size of r; WarningPicture and the warning message icon share it. The edges
// are fractions of r: at 48 x 48 the tip is at y 2.88 and the base runs from x 1.92 to 46.08 at y
// 44.16.
void PaintWarningTriangle(QPainter& p, const QRectF& r) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath tri;
  tri.moveTo(r.center().x(), r.top() + r.height() * 0.06);
  tri.lineTo(r.right() - r.width() * 0.04, r.bottom() - r.height() * 0.08);
  tri.lineTo(r.left() + r.width() * 0.04, r.bottom() - r.height() * 0.08);
  tri.closeSubpath();
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, QColor(255, 200, 60));
  g.setColorAt(1, QColor(250, 160, 20));
  p.fillPath(tri, g);
  // The outline is a thirty-second of the width, 1.5 at a width of 48, but no thinner than 1 in
  // the painter's current units. A scale set on the painter still shrinks it.
  p.setPen(QPen(QColor(170, 100, 0), std::max(1.0, r.width() / 32)));
  p.drawPath(tri);
  const double cx = r.center().x();
  // One unit of a 48-unit grid, taken from the width and used for vertical distances too, so r
  // should be square for the exclamation mark to fit the triangle. At 48 the bar covers y 16 to 32
  // and the dot is centred at y 37.
  const double s = r.width() / 48;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(60, 40, 20));
  p.drawRoundedRect(QRectF(cx - 2.6 * s, r.top() + 16 * s, 5.2 * s, 16 * s), 2 * s, 2 * s);
  p.drawEllipse(QPointF(cx, r.top() + 37 * s), 3 * s, 3 * s);
  p.restore();
}

QImage WarningPicture() {  // JPG 206
  QImage image = NewImage(48, 48);
  image.fill(QColor(246, 247, 250));
  QPainter p(&image);
  PaintWarningTriangle(p, QRectF(0, 0, 48, 48));
  return image;
}

// ---- main window and disk view pictures ----

QImage Toolbar() {  // JPGTOOLBAR 131: 64 high (56-pixel buttons at y 4)
  QImage image = NewImage(900, 64);
  QPainter p(&image);
  // Covers the toolbar's whole range from 0 to 1; ToolbarButton cuts its background out of the
  // same range, so the two have to change together.
  PaintToolbarSpan(p, QRect(0, 0, 900, 64), 0, 1);
  // The closing line is on row 63. A 56-pixel button placed at y 4 ends before row 60, so its
  // bitmap does not need to repeat the line.
  p.fillRect(QRect(0, 63, 900, 1), QColor(196, 198, 208));
  return image;
}

QImage PaneUp(const QColor& top, const QColor& bottom, const QColor& edge) {  // JPGPANEUP, 70 high
  QImage image = NewImage(240, 70);
  QPainter p(&image);
  FillVertical(p, QRectF(0, 0, 240, 70), top, bottom);
  p.fillRect(QRect(0, 0, 240, 1), edge);
  return image;
}

// The usage bar of a cell is 16 pixels high: caps at both ends, a used fill, a free fill and
// the mark at the end of the used part.
QImage BarPiece(int w, const QColor& top, const QColor& bottom, bool border) {
  QImage image = NewImage(w, 16);
  QPainter p(&image);
  FillVertical(p, QRectF(0, 0, w, 16), top, bottom);
  // The border is drawn along the top and bottom rows and not at the sides. With colours that
  // depend on the height alone, pieces set side by side show no seam.
  if (border) {
    p.fillRect(QRect(0, 0, w, 1), bottom.darker(140));
    p.fillRect(QRect(0, 15, w, 1), bottom.darker(140));
  }
  return image;
}

QImage BarCap(const QColor& c) {
  QImage image = NewImage(3, 16);
  QPainter p(&image);
  FillVertical(p, QRectF(0, 0, 3, 16), c.lighter(115), c.darker(115));
  return image;
}

QImage BarEnd(const QColor& c) {
  QImage image = NewImage(2, 16);
  QPainter p(&image);
  p.fillRect(QRect(0, 0, 2, 16), c.darker(160));
  return image;
}

// Tile of slanting lines over a plain base, used for the cells that are not drawn with a used and
// a free part.
QImage Hatch(const QColor& base, const QColor& line) {
  QImage image = NewImage(16, 16);
  QPainter p(&image);
  p.fillRect(QRect(0, 0, 16, 16), base);
  p.setPen(QPen(line, 2));
  // Each line rises 16 pixels over 16 columns, so it starts at x i on the bottom and leaves at i +
  // 16 on the top. Starting at -16 covers the upper left corner with lines that begin outside the
  // tile; whatever falls outside is clipped.
  for (int i = -16; i < 32; i += 6) p.drawLine(i, 16, i + 16, 0);
  // The two edge rows are painted after the lines so that the slanting strokes do not break them.
  p.fillRect(QRect(0, 0, 16, 1), base.darker(130));
  p.fillRect(QRect(0, 15, 16, 1), base.darker(130));
  return image;
}

QImage SplitBar() {  // JPGSPLITBAR 136
  QImage image = NewImage(900, 7);
  QPainter p(&image);
  FillVertical(p, QRectF(0, 0, 900, 7), QColor(232, 233, 238), QColor(208, 210, 218));
  p.fillRect(QRect(0, 0, 900, 1), QColor(250, 250, 252));
  p.fillRect(QRect(0, 6, 900, 1), QColor(170, 172, 184));
  return image;
}

QImage SplitGrip() {  // JPGSPLITBAR 135
  QImage image = NewImage(36, 7);
  QPainter p(&image);
  // The same gradient and height as SplitBar, so that the grip fits onto the bar; a change to one
  // belongs in the other.
  FillVertical(p, QRectF(0, 0, 36, 7), QColor(232, 233, 238), QColor(208, 210, 218));
  for (int x = 3; x < 36; x += 4) {
    p.fillRect(QRect(x, 2, 2, 2), QColor(120, 122, 138));
    // The white square is shifted one pixel right and down and covers one pixel of the dark one,
    // leaving a dark angle with a light edge that looks raised. The last dot starts at x 35, where
    // the picture's edge cuts it to its dark left column.
    p.fillRect(QRect(x + 1, 3, 2, 2), Qt::white);
  }
  return image;
}

// ---- button bitmaps ----

QImage ActionButton(bool hover) {  // BITMAP 172 normal, 171 hover: 110 x 34
  QImage image = NewImage(110, 34);
  // Bitmaps are saved without alpha, so the corners outside the rounded shape carry the light
  // panel colour themselves.
  image.fill(QColor(246, 247, 250));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(0.5, 0.5, 109, 33), 4, 4);
  QLinearGradient g(0, 0, 0, 34);
  if (hover) {
    g.setColorAt(0, QColor(255, 246, 238));
    g.setColorAt(1, QColor(255, 214, 186));
  } else {
    g.setColorAt(0, QColor(255, 255, 255));
    g.setColorAt(1, QColor(222, 224, 232));
  }
  p.fillPath(path, g);
  p.setPen(QPen(hover ? kAccent : QColor(142, 145, 162), 1));
  p.drawPath(path);
  p.setPen(QPen(QColor(255, 255, 255, 180), 1));
  // A half-transparent light line just below the top border. It runs from x 4 to 106 so that it
  // stays clear of the rounded corners, whose radius is 4.
  p.drawLine(QPointF(4, 1.5), QPointF(106, 1.5));
  return image;
}

QImage CloseButton(bool hover) {  // BITMAP 176 normal, 175 hover: 25 x 24
  // Drawn over the header at (412, 12): the background continues the header's gradient there.
  QImage image = NewImage(25, 24);
  QPainter header(&image);
  // Local row 0 is row 12 of the 55-pixel header, so the gradient starts 12 pixels above the
  // bitmap and ends at 43. The button's top is then at 12/55, about 0.22 of the way, and its
  // bottom at 36/55, about 0.65.
  QLinearGradient g(0, -12, 0, 55 - 12);
  g.setColorAt(0, kHeaderTop);
  g.setColorAt(1, kHeaderBottom);
  header.fillRect(QRect(0, 0, 25, 24), g);
  // A QImage takes one active painter at a time, so this one has to end before the next is opened
  // on the same image.
  header.end();
  QPainter p(&image);
  if (hover) {
    const QColor border(255, 150, 110);
    PaintCloseMark(p, QRectF(0, 0, 25, 24), kAccentDeep, Qt::white, &border);
  } else {
    // The box and cross colours are those DialogHeader uses for its own mark, so the normal button
    // looks the same as the header picture beneath it.
    PaintCloseMark(p, QRectF(0, 0, 25, 24), QColor(70, 72, 94), QColor(220, 222, 232), nullptr);
  }
  return image;
}

// Toolbar buttons: the normal bitmap repeats the toolbar (so the icon looks free-standing), the
// hover bitmap adds a rounded warm box.
QImage ToolbarButton(int w, int h, int barHeight, bool hover) {
  QImage image = NewImage(w, h);
  QPainter p(&image);
  // The button's top is taken to be 4 pixels below the top of a bar barHeight high. For 56 in a
  // bar of 64 the slice is 4/64 = 0.0625 to 60/64 = 0.9375; for 40 in a bar of 46 it is about
  // 0.087 to 0.957.
  PaintToolbarSpan(p, QRect(0, 0, w, h), 4.0 / barHeight, (4.0 + h) / barHeight);
  if (hover) {
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 5, 5);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(255, 248, 240));
    g.setColorAt(1, QColor(255, 220, 196));
    p.fillPath(path, g);
    p.setPen(QPen(QColor(255, 150, 90), 1));
    p.drawPath(path);
  }
  return image;
}

// ---- icons: each painted into a 48 x 48 design grid and rendered at every size used ----

using IconPainter = std::function<void(QPainter&)>;

// Draws the drive case in the 48 x 48 grid, with a slot in the face colour and a green lamp. It
// leaves its last pen and brush set on the painter, so whatever is drawn on top must choose its
// own, as Badge and Padlock do.
void Drive(QPainter& p, const QColor& body, const QColor& face) {
  QPainterPath box;
  box.addRoundedRect(QRectF(5, 14, 38, 22), 4, 4);
  QLinearGradient g(0, 14, 0, 36);
  g.setColorAt(0, body.lighter(125));
  g.setColorAt(1, body);
  p.fillPath(box, g);
  p.setPen(QPen(body.darker(160), 1.5));
  p.drawPath(box);
  p.fillRect(QRectF(9, 28, 22, 4), face);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(90, 230, 120));
  p.drawEllipse(QPointF(37, 30), 2.2, 2.2);
}

// Draws in a grid of its own, 20 units wide, moved and scaled to r. The scale comes from the width
// alone, so the height of r has no effect. The painter's transformation is restored at the end.
void Padlock(QPainter& p, const QRectF& r, const QColor& body, bool open) {
  const double s = r.width() / 20.0;
  p.save();
  p.translate(r.topLeft());
  p.scale(s, s);
  p.setPen(QPen(QColor(90, 92, 108), 2.6, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  QPainterPath shackle;
  if (open) {
    shackle.moveTo(5, 10);
    shackle.lineTo(5, 6.5);
    // Qt counts angles anticlockwise from the right, so starting at 180 with a sweep of -180 goes
    // from the left side over the top to the right. The arc starts at (5, 6.5), where the left leg
    // ends, and finishes at (15, 6.5).
    shackle.arcTo(QRectF(5, 1.5, 10, 10), 180, -180);
    // The open lock's right leg turns up and ends at y 4, clear of the body's top edge at y 9. The
    // closed one runs down to y 11, behind the body.
    shackle.lineTo(15, 4);
  } else {
    shackle.moveTo(5, 11);
    shackle.lineTo(5, 6.5);
    shackle.arcTo(QRectF(5, 1.5, 10, 10), 180, -180);
    shackle.lineTo(15, 11);
  }
  p.drawPath(shackle);
  p.setPen(QPen(body.darker(150), 1));
  QLinearGradient g(0, 9, 0, 20);
  g.setColorAt(0, body.lighter(130));
  g.setColorAt(1, body);
  p.setBrush(g);
  // The body is painted after the shackle so that it hides the ends of the legs that reach below
  // its top edge.
  p.drawRoundedRect(QRectF(2, 9, 16, 10.5), 2, 2);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(60, 30, 10));
  p.drawEllipse(QPointF(10, 13.5), 1.6, 1.6);
  p.drawRect(QRectF(9.3, 13.5, 1.4, 3.5));
  p.restore();
}

// Puts a filled disc at the lower right, centred on (36, 36) with radius 11, and calls glyph with
// a thick white pen and no brush. The glyph draws in the coordinates of the whole icon, so it
// should stay around (36, 36).
void Badge(QPainter& p, const QColor& c, const std::function<void(QPainter&)>& glyph) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(36, 36), 11, 11);
  p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  glyph(p);
}

void Plus(QPainter& p) {
  p.drawLine(QPointF(36, 30), QPointF(36, 42));
  p.drawLine(QPointF(30, 36), QPointF(42, 36));
}
void Minus(QPainter& p) { p.drawLine(QPointF(30, 36), QPointF(42, 36)); }

void Monitor(QPainter& p, const QColor& screen) {
  p.setPen(QPen(QColor(70, 74, 92), 2));
  p.setBrush(screen);
  p.drawRoundedRect(QRectF(6, 8, 30, 22), 2, 2);
  p.setBrush(QColor(70, 74, 92));
  p.drawRect(QRectF(17, 30, 8, 5));
  p.drawRoundedRect(QRectF(12, 35, 18, 3), 1, 1);
}

// Builds the outline from 16 flat steps that alternate between the full radius and 0.78 of it.
// Each step spans 22.5 degrees and begins at the angle where the previous one ended, so the line
// joining them forms the side of a tooth. With r = 19 the gaps lie at 14.82 and the hole has a
// radius of 6.84.
void Gear(QPainter& p, const QPointF& c, double r, const QColor& colour) {
  QPainterPath gear;
  const int teeth = 8;
  for (int i = 0; i < teeth * 2; ++i) {
    const double a = M_PI * i / teeth;
    const double rr = (i % 2 == 0) ? r : r * 0.78;
    const double a0 = a - M_PI / teeth / 2, a1 = a + M_PI / teeth / 2;
    QPointF p0(c.x() + rr * std::cos(a0), c.y() + rr * std::sin(a0));
    QPointF p1(c.x() + rr * std::cos(a1), c.y() + rr * std::sin(a1));
    if (i == 0) gear.moveTo(p0); else gear.lineTo(p0);
    gear.lineTo(p1);
  }
  gear.closeSubpath();
  QPainterPath hole;
  hole.addEllipse(c, r * 0.36, r * 0.36);
  p.setPen(QPen(colour.darker(150), 1.2));
  p.setBrush(colour);
  // The hole is cut out of the shape instead of painted over it, so the background shows through
  // the middle of the gear.
  p.drawPath(gear.subtracted(hole));
}

// The two ends must differ, because the direction is divided by their distance.
void Arrow(QPainter& p, const QPointF& from, const QPointF& to, const QColor& c) {
  p.setPen(QPen(c, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawLine(from, to);
  const QPointF d = to - from;
  const double len = std::hypot(d.x(), d.y());
  // u points along the arrow and n across it; each head stroke goes back 7 units and out 6. From
  // (26, 42) to (44, 42) u is (1, 0) and n is (0, 1), so the strokes end at (37, 48) and (37, 36).
  const QPointF u = d / len, n(-u.y(), u.x());
  p.drawLine(to, to - u * 7 + n * 6);
  p.drawLine(to, to - u * 7 - n * 6);
}

// The id becomes part of the file name. paint works in the 48 x 48 grid and does not learn the
// real size, as RenderIcon sets the scale before calling it.
struct IconDef {
  int id;
  IconPainter paint;
};

std::vector<IconDef> Icons() {
  std::vector<IconDef> icons;
  icons.push_back({128, [](QPainter& p) {  // main icon: a shield with the lock
    QPainterPath shield;
    shield.moveTo(24, 3);
    shield.cubicTo(31, 7, 37, 8, 43, 8);
    shield.cubicTo(43, 26, 37, 38, 24, 45);
    shield.cubicTo(11, 38, 5, 26, 5, 8);
    shield.cubicTo(11, 8, 17, 7, 24, 3);
    QLinearGradient g(0, 3, 0, 45);
    g.setColorAt(0, QColor(72, 76, 104));
    g.setColorAt(1, QColor(30, 31, 44));
    p.fillPath(shield, g);
    p.setPen(QPen(kAccent, 2.5));
    p.drawPath(shield);
    Padlock(p, QRectF(14, 12, 20, 20), kAccent, false);
  }});
  icons.push_back({148, [](QPainter& p) { Drive(p, QColor(150, 156, 176), QColor(60, 64, 80)); }});
  icons.push_back({168, [](QPainter& p) {  // disk without a table, or offline
    Drive(p, QColor(180, 182, 190), QColor(110, 112, 120));
    Badge(p, QColor(200, 60, 40), [](QPainter& q) {
      q.drawLine(QPointF(32, 32), QPointF(40, 40));
      q.drawLine(QPointF(40, 32), QPointF(32, 40));
    });
  }});
  icons.push_back({180, [](QPainter& p) {  // new volume
    Drive(p, QColor(120, 160, 210), QColor(40, 70, 110));
    Badge(p, QColor(40, 160, 70), Plus);
  }});
  icons.push_back({181, [](QPainter& p) {  // volume
    Drive(p, QColor(120, 160, 210), QColor(40, 70, 110));
  }});
  icons.push_back({182, [](QPainter& p) {  // delete volume
    Drive(p, QColor(120, 160, 210), QColor(40, 70, 110));
    Badge(p, QColor(215, 50, 30), Minus);
  }});
  icons.push_back({183, [](QPainter& p) {  // refresh
    p.setPen(QPen(kBlue, 5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // QPainter takes arc angles in sixteenths of a degree. The arc starts at 30 degrees and turns
    // 280 anticlockwise to 310, leaving a gap of 80 degrees on the right; the arrowhead sits at
    // its upper end.
    p.drawArc(QRectF(9, 9, 30, 30), 30 * 16, 280 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    QPolygonF head;
    head << QPointF(30, 4) << QPointF(42, 14) << QPointF(28, 19);
    p.drawPolygon(head);
  }});
  icons.push_back({184, [](QPainter& p) {  // log in: a key into an open lock
    Padlock(p, QRectF(6, 6, 36, 36), kAccent, true);
  }});
  icons.push_back({185, [](QPainter& p) {  // log out: the lock closes
    Padlock(p, QRectF(6, 6, 36, 36), QColor(120, 126, 150), false);
  }});
  icons.push_back({186, [](QPainter& p) {  // exit: power symbol
    p.setPen(QPen(QColor(200, 50, 30), 5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // From 120 degrees, 300 further to 420, which is 60 again. The gap of 60 degrees is centred on
    // the top, where the vertical stroke passes through.
    p.drawArc(QRectF(9, 10, 30, 30), 120 * 16, 300 * 16);
    p.drawLine(QPointF(24, 6), QPointF(24, 22));
  }});
  icons.push_back({196, [](QPainter& p) {  // the lock of a secure volume without a letter
    Padlock(p, QRectF(2, 2, 44, 44), kAccent, false);
  }});
  icons.push_back({201, [](QPainter& p) {  // settings
    Gear(p, QPointF(24, 24), 19, QColor(130, 136, 160));
  }});
  icons.push_back({214, [](QPainter& p) {  // secure volume, logged out
    Drive(p, QColor(110, 114, 134), QColor(50, 52, 66));
    Padlock(p, QRectF(24, 22, 22, 22), kAccent, false);
  }});
  icons.push_back({215, [](QPainter& p) {  // secure volume, logged in
    Drive(p, QColor(255, 140, 80), QColor(150, 40, 0));
    Padlock(p, QRectF(24, 22, 22, 22), QColor(60, 180, 90), true);
  }});
  icons.push_back({219, [](QPainter& p) {  // remote server stopped
    Monitor(p, QColor(120, 124, 140));
    Badge(p, QColor(150, 150, 160), Minus);
  }});
  icons.push_back({220, [](QPainter& p) {  // remote server listening
    Monitor(p, QColor(90, 170, 230));
    Badge(p, QColor(40, 160, 70), [](QPainter& q) {
      q.drawLine(QPointF(31, 36), QPointF(35, 40));
      q.drawLine(QPointF(35, 40), QPointF(42, 31));
    });
  }});
  icons.push_back({221, [](QPainter& p) {  // remote connection (also the remote disk's mark)
    Monitor(p, QColor(90, 170, 230));
    Arrow(p, QPointF(26, 42), QPointF(44, 42), kAccent);
  }});
  icons.push_back({222, [](QPainter& p) {  // remote connection in progress
    Monitor(p, QColor(200, 200, 120));
    Arrow(p, QPointF(26, 42), QPointF(44, 42), QColor(200, 160, 20));
  }});
  icons.push_back({223, [](QPainter& p) {  // end the remote connection
    Monitor(p, QColor(90, 170, 230));
    Badge(p, QColor(215, 50, 30), [](QPainter& q) {
      q.drawLine(QPointF(32, 32), QPointF(40, 40));
      q.drawLine(QPointF(40, 32), QPointF(32, 40));
    });
  }});
  return icons;
}

// Message box icons (ids are the box's icon-type values): error, question, warning, information.
std::vector<IconDef> MessageIcons() {
  auto disc = [](const QColor& c, const QString& glyph) {
    // Colour and glyph are captured by value because the painter runs after this function has
    // returned, when the arguments given to disc no longer exist.
    return [c, glyph](QPainter& p) {
      QRadialGradient g(QPointF(18, 16), 26);
      g.setColorAt(0, c.lighter(140));
      g.setColorAt(1, c);
      p.setPen(QPen(c.darker(140), 1.5));
      p.setBrush(g);
      p.drawEllipse(QRectF(3, 3, 42, 42));
      QFont font("NanumGothic");
      font.setPixelSize(30);
      font.setBold(true);
      p.setFont(font);
      p.setPen(Qt::white);
      p.drawText(QRectF(3, 3, 42, 42), Qt::AlignCenter, glyph);
    };
  };
  std::vector<IconDef> icons;
  // QString reads this literal as UTF-8, so the source has to stay in that encoding for the cross
  // to come out right.
  icons.push_back({16, disc(QColor(210, 40, 30), "×")});
  icons.push_back({32, disc(kBlue, "?")});
  icons.push_back({48, [](QPainter& p) { PaintWarningTriangle(p, QRectF(0, 0, 48, 48)); }});
  icons.push_back({64, disc(QColor(40, 120, 200), "i")});
  return icons;
}

// The toolbar icons: at 48 x 48 their picture fills only the upper middle 36 x 36, because the
// toolbar draws the caption from y 40 under an icon placed at y 2, and a button without a caption
// (44 x 40) shows the icon from x -2.
bool IsToolbarIcon(int id) { return (id >= 180 && id <= 186) || id == 201 || (id >= 219 && id <= 223); }

// Paints one definition afresh at each size instead of shrinking a large picture, so edges are
// smoothed for the size they are shown at. Icon 180 becomes ICON/180_16.png up to ICON/180_48.png.
void RenderIcon(const QString& type, const IconDef& def) {
  for (int size : {16, 20, 32, 48}) {
    QImage image = NewImage(size, size, QImage::Format_ARGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    if (type == "ICON" && size == 48 && IsToolbarIcon(def.id)) {
      // The shift is set before the scale and so counts in real pixels: the 48-unit grid lands on
      // x 6 to 42 and y 0 to 36. In the opposite order the shift would shrink to 4.5.
      p.translate(6, 0);
      p.scale(0.75, 0.75);
    } else {
      p.scale(size / 48.0, size / 48.0);
    }
    def.paint(p);
    // Painting has to be finished before the image is saved.
    p.end();
    Save(image, type, QString("%1_%2.png").arg(def.id).arg(size), "PNG");
  }
}

// The hot spot lies at the tip of the pointing finger, whose outline rises to about y 1 between x
// 8 and 11.5. The saved picture does not carry the hot spot, so moving the finger means changing
// it where the cursor is created.
QImage HandCursor() {  // CURSOR 137, hot spot (9, 1)
  QImage image = NewImage(32, 32, QImage::Format_ARGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath hand;
  hand.moveTo(8, 13);
  hand.lineTo(8, 3);
  hand.cubicTo(8, 0.5, 11.5, 0.5, 11.5, 3);
  hand.lineTo(11.5, 10);
  hand.cubicTo(11.5, 8, 15, 8, 15, 10);
  hand.cubicTo(15, 8.5, 18.5, 8.5, 18.5, 11);
  hand.cubicTo(18.5, 9.5, 22, 9.5, 22, 12);
  hand.lineTo(22, 19);
  hand.cubicTo(22, 23, 20, 25, 19, 27);
  hand.lineTo(10, 27);
  hand.cubicTo(9, 25, 4, 20, 3.5, 17);
  hand.cubicTo(3, 14.5, 6, 13.5, 8, 16);
  hand.closeSubpath();
  p.setPen(QPen(Qt::black, 1.2));
  p.setBrush(Qt::white);
  p.drawPath(hand);
  p.drawLine(QPointF(11.5, 10), QPointF(11.5, 15));
  p.drawLine(QPointF(15, 10), QPointF(15, 15));
  p.drawLine(QPointF(18.5, 11), QPointF(18.5, 15));
  return image;
}

// Writes the list beside the type folders, since the resource compiler resolves the relative names
// from the list's own folder. With the prefix, JPG/170.jpg is found as :/kelvara/JPG/170.jpg.
// Failure to open the file ends the program with code 1.
void WriteQrc() {
  QFile file(gOutDir + "/kelvara_resources.qrc");
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    std::fprintf(stderr, "skin generator: cannot write the resource list\n");
    std::exit(1);
  }
  // Declared after the file and so destroyed before it, which flushes the buffered text while the
  // file is still open.
  QTextStream out(&file);
  out << "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/kelvara\">\n";
  for (const QString& f : gFiles) out << "  <file>" << f << "</file>\n";
  out << "</qresource>\n</RCC>\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the application object, which chooses its platform plugin when constructed.
  // The offscreen plugin lets the generator run on a build machine without a display, while the
  // application object provides the fonts for the digits and glyphs.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  // Checked after Qt has taken the options it knows out of argc and argv, so what remains is the
  // program name and the output folder. Wrong usage returns 2, a failed write 1.
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelvara-skin-generator OUTDIR\n");
    return 2;
  }
  gOutDir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(gOutDir);

  // dialogs and popups
  SaveJpeg("JPG", 170, DialogHeader());
  SaveJpeg("JPG", 198, BusyHeader());
  SaveJpeg("JPG", 199, ProgressMark());
  SaveJpeg("JPG", 200, ProgressTrack());
  SaveJpeg("JPG", 203, CircledDigit(2));
  SaveJpeg("JPG", 204, CircledDigit(1));
  SaveJpeg("JPG", 206, WarningPicture());

  // main window and disk view
  SaveJpeg("JPGTOOLBAR", 131, Toolbar());
  SaveJpeg("JPGPANEUP", 145, PaneUp(kPanelTop, kPanelBottom, QColor(255, 255, 255)));
  SaveJpeg("JPGPANEUP", 146, PaneUp(QColor(255, 244, 234), QColor(255, 222, 198), QColor(255, 190, 150)));
  SaveJpeg("JPGPANEUP", 225, PaneUp(QColor(246, 252, 250), QColor(222, 238, 234), QColor(255, 255, 255)));
  SaveJpeg("JPGPANEUP", 224, PaneUp(QColor(232, 246, 255), QColor(196, 224, 246), QColor(150, 196, 232)));

  const QColor basic(64, 128, 200), logical(120, 170, 60), secure = kAccent;
  const QColor freeTop(255, 255, 255), freeBottom(230, 232, 238);
  // Each partition kind gets its cap, used fill, free fill and end mark from one base colour, so
  // changing the colour above changes the whole set.
  SaveJpeg("JPGDRIVEFREE", 152, BarCap(basic));
  SaveJpeg("JPGDRIVEFREE", 153, BarPiece(8, basic.lighter(140), basic, true));
  SaveJpeg("JPGDRIVEFREE", 154, BarPiece(8, freeTop, freeBottom, true));
  SaveJpeg("JPGDRIVEFREE", 151, BarEnd(basic));
  SaveJpeg("JPGDRIVEFREE_EXT", 156, BarCap(logical));
  SaveJpeg("JPGDRIVEFREE_EXT", 157, BarPiece(8, logical.lighter(140), logical, true));
  SaveJpeg("JPGDRIVEFREE_EXT", 158, BarPiece(8, freeTop, freeBottom, true));
  SaveJpeg("JPGDRIVEFREE_EXT", 155, BarEnd(logical));
  SaveJpeg("JPGDRIVEFREE_SEC", 190, BarCap(secure));
  SaveJpeg("JPGDRIVEFREE_SEC", 189, BarPiece(8, QColor(255, 160, 100), secure, true));
  SaveJpeg("JPGDRIVEFREE_SEC", 193, BarPiece(8, QColor(255, 248, 242), QColor(255, 228, 210), true));
  SaveJpeg("JPGDRIVEFREE_SEC", 194, BarEnd(secure));
  // Unallocated space, like the LDM set below, gets a cap and a hatched tile but no free fill or
  // end mark, as no used share is shown there.
  SaveJpeg("JPGDRIVEFREE_UNALO", 161, BarCap(QColor(40, 40, 44)));
  SaveJpeg("JPGDRIVEFREE_UNALO", 160, Hatch(QColor(70, 72, 80), QColor(100, 102, 112)));
  SaveJpeg("JPGDRIVEFREE_LDM", 178, BarCap(QColor(120, 80, 160)));
  SaveJpeg("JPGDRIVEFREE_LDM", 177, Hatch(QColor(150, 110, 190), QColor(175, 140, 210)));
  SaveJpeg("JPGSPLITBAR", 136, SplitBar());
  SaveJpeg("JPGSPLITBAR", 135, SplitGrip());

  // button bitmaps
  SaveBitmap(172, ActionButton(false));
  SaveBitmap(171, ActionButton(true));
  SaveBitmap(176, CloseButton(false));
  SaveBitmap(175, CloseButton(true));
  // The id 181 is also an icon's. The type is part of the path, so BITMAP/181.bmp and
  // ICON/181_48.png stay apart; ids need to be unique within a type only.
  SaveBitmap(181, ToolbarButton(56, 56, 64, false));
  SaveBitmap(187, ToolbarButton(56, 56, 64, true));
  // The smaller pair is cut for a bar 46 pixels high, so its background gradient is steeper than
  // that of the 56-pixel buttons.
  SaveBitmap(218, ToolbarButton(44, 40, 46, false));
  SaveBitmap(217, ToolbarButton(44, 40, 46, true));

  for (const IconDef& icon : Icons()) RenderIcon("ICON", icon);
  for (const IconDef& icon : MessageIcons()) RenderIcon("MBICON", icon);
  Save(HandCursor(), "CURSOR", "137.png", "PNG");

  // Has to stay after the last Save, as it lists what has been written up to this point.
  WriteQrc();
  return 0;
}
