// Every resource the windows name, by type and id, at its size and in its format; and the
// gallery program writing its pictures.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "app/resources.h"
#include "app/skin_picture.h"
#include "gallery_scenes.h"
#include "gui_test_support.h"

using namespace kelvara;
using namespace kelvara::testing;

// Loads pictures, bitmaps, icons and a cursor through the resource functions and checks their
// bytes, sizes and pixels, then runs the gallery program as a separate process and checks the
// files it writes. Each function ending in _data declares columns and rows, and Qt runs the test
// of the same name once per row, where QFETCH must use the column's name and type. The class has
// no data members, so the tests depend on no order among themselves. A failed check leaves its
// test function at once, so earlier checks guard the later ones.
class ResourcesTest : public QObject {
  Q_OBJECT
 private slots:
  void pictures_data();
  void pictures();
  void bitmaps_data();
  void bitmaps();
  void iconsAtEverySize();
  void handCursor();
  void unknownIdsAreEmpty();
  void statesAreDistinct();
  void galleryWritesEveryPicture();
};

void ResourcesTest::pictures_data() {
  QTest::addColumn<QString>("type");
  QTest::addColumn<uint>("id");
  QTest::addColumn<QSize>("size");
  // The row's tag is built from type and id, so a failure is reported under a name like "JPG 170".
  // The three values must be streamed in the order and with the types of the columns above.
  auto row = [](const char* type, uint id, QSize size) {
    QTest::addRow("%s %u", type, id) << QString(type) << id << size;
  };
  row("JPG", 170, {446, 55});
  row("JPG", 198, {446, 55});
  row("JPG", 199, {14, 14});
  row("JPG", 200, {322, 14});
  row("JPG", 203, {28, 27});
  row("JPG", 204, {28, 27});
  row("JPG", 206, {48, 48});
  row("JPGTOOLBAR", 131, {900, 64});
  for (uint id : {145u, 146u, 224u, 225u}) row("JPGPANEUP", id, {240, 70});
  // The ids stand in the order of their part in the bar, not by number: in the first set 151 comes
  // last because it is the 2 pixel end piece. The loop below relies on these positions to give
  // each id its size.
  const std::pair<const char*, std::vector<uint>> bars[] = {
      {"JPGDRIVEFREE", {152, 153, 154, 151}}, {"JPGDRIVEFREE_EXT", {156, 157, 158, 155}},
      {"JPGDRIVEFREE_SEC", {190, 189, 193, 194}}};
  for (const auto& [type, ids] : bars) {  // cap, used fill, free fill, end of the used part
    row(type, ids[0], {3, 16});
    row(type, ids[1], {8, 16});
    row(type, ids[2], {8, 16});
    row(type, ids[3], {2, 16});
  }
  row("JPGDRIVEFREE_UNALO", 161, {3, 16});
  row("JPGDRIVEFREE_UNALO", 160, {16, 16});
  row("JPGDRIVEFREE_LDM", 178, {3, 16});
  row("JPGDRIVEFREE_LDM", 177, {16, 16});
  row("JPGSPLITBAR", 136, {900, 7});
  row("JPGSPLITBAR", 135, {36, 7});
}

void ResourcesTest::pictures() {
  QFETCH(QString, type);
  QFETCH(uint, id);
  QFETCH(QSize, size);
  // The raw bytes are checked before decoding, so a picture stored in another format under this id
  // fails here even if the decoder could read it.
  const QByteArray bytes = LoadResourceBytes(type, id);
  QVERIFY(bytes.startsWith("\xFF\xD8\xFF"));  // a JPEG stream
  SkinPicture picture(96);
  QVERIFY(picture.LoadFromResource(type, id));
  QCOMPARE(QSize(picture.Width(), picture.Height()), size);
}

void ResourcesTest::bitmaps_data() {
  QTest::addColumn<uint>("id");
  QTest::addColumn<QSize>("size");
  // Each loop covers two ids of one size. statesAreDistinct compares these same pairs pixel by
  // pixel, so their equal sizes matter there too.
  for (uint id : {171u, 172u}) QTest::addRow("%u", id) << id << QSize(110, 34);
  for (uint id : {175u, 176u}) QTest::addRow("%u", id) << id << QSize(25, 24);
  for (uint id : {181u, 187u}) QTest::addRow("%u", id) << id << QSize(56, 56);
  for (uint id : {217u, 218u}) QTest::addRow("%u", id) << id << QSize(44, 40);
}

void ResourcesTest::bitmaps() {
  QFETCH(uint, id);
  QFETCH(QSize, size);
  const QByteArray bytes = LoadResourceBytes(kResBitmap, id);
  // A Windows bitmap file with 24 bits per pixel.
  QVERIFY(bytes.startsWith("BM"));
  // Guards the two reads below, at offsets 28 and 29.
  QVERIFY(bytes.size() > 30);
  // The bit count is a 16-bit little-endian number at offset 28: 14 bytes of file header, then 14
  // bytes into the info header. For 24 bits per pixel the bytes are 0x18 and 0x00. The uchar casts
  // keep a byte above 127 from becoming negative where char is signed.
  QCOMPARE(int(uchar(bytes[28])) | (int(uchar(bytes[29])) << 8), 24);
  QCOMPARE(LoadBitmapResource(id).size(), size);
}

void ResourcesTest::iconsAtEverySize() {
  const uint icons[] = {128, 148, 168, 180, 181, 182, 183, 184, 185, 186, 196,
                        201, 214, 215, 219, 220, 221, 222, 223};
  for (uint id : icons) {
    for (int size : {16, 20, 32, 48}) {
      const QPixmap pixmap = LoadIconPixmap(id, size);
      QVERIFY2(!pixmap.isNull(), qPrintable(QString("icon %1 at %2").arg(id).arg(size)));
      QCOMPARE(pixmap.size(), QSize(size, size));
      // Something is drawn, and the corners stay transparent.
      const QImage image = pixmap.toImage();
      QVERIFY(qAlpha(image.pixel(0, 0)) == 0);
      int opaque = 0;
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) opaque += qAlpha(image.pixel(x, y)) > 128;
      // The threshold is a tenth of the area in integer division. At 16 pixels 256 / 10 is 25, so
      // at least 26 pixels need an alpha above 128; at 48 pixels it is 230, so at least 231.
      QVERIFY2(opaque > size * size / 10, qPrintable(QString("icon %1 at %2").arg(id).arg(size)));
    }
    // This loader takes no size, so it is checked once per icon, outside the loop over sizes.
    QVERIFY(!LoadIconResource(id).isNull());
  }
  // The message box icons by icon type.
  for (uint type : {0x10u, 0x20u, 0x30u, 0x40u}) QVERIFY(!LoadIconPixmap(type, 32, kResMessageIcon).isNull());
}

void ResourcesTest::handCursor() {
  QCursor cursor;
  // Success is the return value and the cursor comes back through the pointer; the size and hot
  // spot below describe the resource only once this has passed.
  QVERIFY(LoadCursorResource(137, &cursor));
  QCOMPARE(cursor.pixmap().size(), QSize(32, 32));
  QCOMPARE(cursor.hotSpot(), QPoint(9, 1));
  // The hot spot sits on the finger tip: drawn pixels right under it.
  const QImage image = cursor.pixmap().toImage();
  // This pixel lies in the hot spot's column, two rows below it. Any alpha above zero passes, so a
  // soft edge is enough.
  QVERIFY(qAlpha(image.pixel(9, 3)) > 0);
}

void ResourcesTest::unknownIdsAreEmpty() {
  QVERIFY(LoadResourceBytes("JPG", 171).isEmpty());  // a bitmap id under the picture type
  QVERIFY(LoadResourceBytes("JPGNOTHING", 170).isEmpty());
  // The reverse of the first check: 170 exists as a JPG but not as a bitmap, so an id means
  // nothing without its type.
  QVERIFY(LoadBitmapResource(170).isNull());
  QVERIFY(LoadIconPixmap(4242, 48).isNull());
  QVERIFY(LoadIconResource(4242).isNull());
  QCursor cursor;
  QVERIFY(!LoadCursorResource(4242, &cursor));
  QVERIFY(!HasResource("ICON", 4242));
}

void ResourcesTest::statesAreDistinct() {
  // Normal and hover bitmaps of every button pair differ visibly.
  for (auto [normal, hover] : {std::pair{172u, 171u}, {176u, 175u}, {181u, 187u}, {218u, 217u}}) {
    // Both pictures are brought to the same 32-bit format without alpha, so they are compared by
    // colour alone.
    const QImage a = LoadBitmapResource(normal).convertToFormat(QImage::Format_RGB32);
    const QImage b = LoadBitmapResource(hover).convertToFormat(QImage::Format_RGB32);
    // More than a quarter of the pixels must differ: above 935 of 3740 for the 110 x 34 pair,
    // above 150 of 600 for the 25 x 24 pair.
    QVERIFY2(DifferingPixels(a, b) > a.width() * a.height() / 4, qPrintable(QString::number(normal)));
  }
  // A dark header band; light panels; the secure volume's used fill in orange-red.
  SkinPicture header(96), panel(96), secure(96);
  QVERIFY(header.LoadFromResource("JPG", 170));
  QVERIFY(panel.LoadFromResource("JPGPANEUP", 145));
  QVERIFY(secure.LoadFromResource("JPGDRIVEFREE_SEC", 189));
  QVERIFY(QColor(header.Image().pixel(200, 27)).lightness() < 70);
  QVERIFY(QColor(panel.Image().pixel(100, 35)).lightness() > 220);
  const QColor orange(secure.Image().pixel(4, 12));
  QVERIFY(orange.red() > 200 && orange.green() < 140 && orange.blue() < 80);
  // The header has its close mark where the close button goes.
  const QRgb band = header.Image().pixel(405, 24);
  int markPixels = 0;
  // The scanned area is 25 x 24 pixels, the size of bitmaps 175 and 176, and starts seven pixels
  // to the right of the sampled band colour. A pixel counts as part of the mark when it differs
  // from that colour by more than the tolerance of 30.
  for (int y = 12; y < 36; ++y)
    for (int x = 412; x < 437; ++x) markPixels += !SameColor(header.Image().pixel(x, y), QColor(band), 30);
  QVERIFY(markPixels > 40);
}

void ResourcesTest::galleryWritesEveryPicture() {
  // With the variable unset the prefix is empty and the path starts at the root; if no file is
  // there, the test is skipped and does not fail.
  const QString gallery = qEnvironmentVariable("KELVARA_BUILD_DIR") + "/src/app/kelvara-gallery";
  if (!QFile::exists(gallery)) QSKIP("kelvara-gallery is not built");
  // The directory is deleted with its contents when the test returns, so the pictures have to be
  // read before that.
  QTemporaryDir out;
  QVERIFY(out.isValid());
  QProcess process;
  process.start(gallery, {out.path()});
  // This is also false when the program could not be started, so the exit code below belongs to a
  // run that has ended.
  QVERIFY(process.waitForFinished(60000));
  QCOMPARE(process.exitCode(), 0);
  // The program prints one path per line. Dropping empty parts removes the piece after the last
  // line break, which would otherwise be taken for an unreadable picture.
  const QStringList written = QString::fromLocal8Bit(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  const QStringList expected = {"markup.png", "labels.png", "buttons_action.png", "buttons_close.png",
                                "buttons_toolbar_admin.png", "buttons_toolbar_normal.png", "buttons_check_radio.png",
                                "buttons_caption_icon.png", "header.png", "dialog.png", "about.png",
                                "message_info.png", "message_error.png", "message_question.png",
                                "message_warning.png", "resources.png", "frame_admin.png",
                                "frame_admin_volume.png", "frame_normal.png", "busy_popup.png",
                                "busy_popup_updating.png"};
  // Every picture listed here is written, and every picture written is readable and not blank
  // (the program's windows add theirs to the list).
  QVERIFY(written.size() >= expected.size());
  for (const QString& path : written) {
    QImage image(path);
    // The top-left pixel serves as the background colour. A picture of one single colour has no
    // ink, so its bounds are invalid and it fails.
    QVERIFY2(!image.isNull() && InkBounds(image, QColor(image.pixel(0, 0)), 8).isValid(), qPrintable(path));
  }
  // The loop above goes by the printed paths, this one by name in the output directory: a picture
  // written under a different name would pass there and fail here.
  for (const QString& name : expected) {
    QImage image(out.path() + "/" + name);
    QVERIFY2(!image.isNull(), qPrintable(name));
    QVERIFY2(InkBounds(image, QColor(image.pixel(0, 0)), 8).isValid(), qPrintable(name));
  }
  QCOMPARE(QImage(out.path() + "/about.png").size(), QSize(446, 230));
  QCOMPARE(QImage(out.path() + "/busy_popup.png").size(), QSize(446, 220));
  QCOMPARE(QImage(out.path() + "/frame_normal.png").size(), QSize(460, 345));
}

QTEST_MAIN(ResourcesTest)
#include "resources_test.moc"
