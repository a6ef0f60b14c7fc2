// kelvara-screenshot WINDOW-ID OUT.png: saves what an X window shows (the end-to-end run and
// `make run` use it under their private X server; not installed).
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelvara-screenshot WINDOW-ID OUT.png\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  bool ok = false;
  WId window = QString::fromLocal8Bit(argv[1]).toULongLong(&ok, 0);
  if (!ok) {
    std::fprintf(stderr, "kelvara-screenshot: not a window id: %s\n", argv[1]);
    return 2;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  QPixmap shot = screen ? screen->grabWindow(window) : QPixmap();
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "kelvara-screenshot: cannot grab window %s\n", argv[1]);
    return 1;
  }
  std::printf("%s %dx%d\n", argv[2], shot.width(), shot.height());
  return 0;
}
