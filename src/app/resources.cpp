// Resource lookup over the compiled-in skin files: ":/kelvara/<TYPE>/<id>.<ext>", icons as
// "<id>_<size>.png".
#include "app/resources.h"

#include <QFile>
#include <mutex>

static void InitKelvaraResources() { Q_INIT_RESOURCE(kelvara_resources); }

namespace kelvara {

namespace {

void EnsureResources() {
  static std::once_flag once;
  std::call_once(once, [] { InitKelvaraResources(); });
}

QString FindResourcePath(const QString& type, uint32_t id) {
  EnsureResources();
  for (const char* ext : {"jpg", "bmp", "png"}) {
    QString path = QString(":/kelvara/%1/%2.%3").arg(type).arg(id).arg(ext);
    if (QFile::exists(path)) return path;
  }
  return {};
}

// Hot spots of the cursor resources.
QPoint CursorHotSpot(uint32_t id) { return id == 137 ? QPoint(9, 1) : QPoint(0, 0); }

}  // namespace

QByteArray LoadResourceBytes(const QString& type, uint32_t id) {
  const QString path = FindResourcePath(type, id);
  if (path.isEmpty()) return {};
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

bool HasResource(const QString& type, uint32_t id) { return !FindResourcePath(type, id).isEmpty(); }

QImage LoadBitmapResource(uint32_t id) {
  const QString path = FindResourcePath(kResBitmap, id);
  return path.isEmpty() ? QImage() : QImage(path);
}

QPixmap LoadIconPixmap(uint32_t id, int size, const QString& type) {
  EnsureResources();
  if (size <= 0) return {};
  const QString exact = QString(":/kelvara/%1/%2_%3.png").arg(type).arg(id).arg(size);
  if (QFile::exists(exact)) return QPixmap(exact);
  const QString large = QString(":/kelvara/%1/%2_48.png").arg(type).arg(id);
  if (!QFile::exists(large)) return {};
  return QPixmap(large).scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QIcon LoadIconResource(uint32_t id, const QString& type) {
  QIcon icon;
  for (int size : {16, 20, 32, 48}) {
    QPixmap pixmap = LoadIconPixmap(id, size, type);
    if (!pixmap.isNull()) icon.addPixmap(pixmap);
  }
  return icon;
}

bool LoadCursorResource(uint32_t id, QCursor* out) {
  const QString path = FindResourcePath(kResCursor, id);
  if (path.isEmpty()) return false;
  QPixmap pixmap(path);
  if (pixmap.isNull()) return false;
  const QPoint hot = CursorHotSpot(id);
  *out = QCursor(pixmap, hot.x(), hot.y());
  return true;
}

const QCursor* HandCursor() {
  static QCursor cursor;
  static const bool loaded = LoadCursorResource(137, &cursor);
  return loaded ? &cursor : nullptr;
}

}  // namespace kelvara
