// The program's resources by (type, id): the JPEG skins ("JPG", "JPGTOOLBAR", "JPGPANEUP",
// "JPGDRIVEFREE", ...), the 24-bit button bitmaps, the icons and the hand cursor. They are painted
// at build time by the skin generator and compiled into the program; this module is the only place
// that knows where they live.
#pragma once
#include <QByteArray>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <cstdint>

namespace kelvara {

inline constexpr const char* kResBitmap = "BITMAP";
inline constexpr const char* kResIcon = "ICON";
inline constexpr const char* kResCursor = "CURSOR";
// Icons of the skinned message box, by its icon-type value (0x10, 0x20, 0x30, 0x40).
inline constexpr const char* kResMessageIcon = "MBICON";

// The raw bytes of a picture resource (a JPEG for the JPG types), or empty when there is none.
QByteArray LoadResourceBytes(const QString& type, uint32_t id);
bool HasResource(const QString& type, uint32_t id);

// A button bitmap, or a null image when the id is unknown.
QImage LoadBitmapResource(uint32_t id);

// An icon at one of its sizes (16, 20, 32, 48; other sizes are scaled from 48), or a null pixmap.
QPixmap LoadIconPixmap(uint32_t id, int size, const QString& type = kResIcon);
// All sizes of an icon, or a null icon.
QIcon LoadIconResource(uint32_t id, const QString& type = kResIcon);

// A cursor resource with its hot spot, or nullptr when it cannot be loaded.
bool LoadCursorResource(uint32_t id, QCursor* out);

// The hand cursor of the skinned buttons (resource 137), loaded once; nullptr when missing.
const QCursor* HandCursor();

}  // namespace kelvara
