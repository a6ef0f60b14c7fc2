// kelvara-gallery OUTDIR: writes every look of the GUI building blocks as PNG files.
#include <QApplication>
#include <QDir>
#include <cstdio>

#include "app/text_drawing.h"
#include "gallery_scenes.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  kelvara::InstallKoreanFaceSubstitution();
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelvara-gallery OUTDIR\n");
    return 2;
  }
  const QString outDir = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(outDir)) {
    std::fprintf(stderr, "kelvara-gallery: cannot create %s\n", argv[1]);
    return 1;
  }
  int failures = 0;
  for (const auto& scene : kelvara::gallery::RenderAllScenes()) {
    const QString path = outDir + "/" + scene.fileName;
    if (scene.image.isNull() || !scene.image.save(path, "PNG")) {
      std::fprintf(stderr, "kelvara-gallery: cannot write %s\n", qPrintable(path));
      ++failures;
      continue;
    }
    std::printf("%s\n", qPrintable(path));
  }
  return failures == 0 ? 0 : 1;
}
