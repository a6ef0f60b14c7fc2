// kelvara-gallery OUTDIR: writes every look of the GUI building blocks as PNG files.
#include <QApplication>
#include <QDir>
#include <cstdlib>
#include <filesystem>
#include <cstdio>

#include "app/text_drawing.h"
#include "frame_scenes.h"
#include "gallery_scenes.h"
#include "shrink_scenes.h"

int main(int argc, char** argv) {
  // Must come before the QApplication, which picks its platform plugin while it is constructed. A
  // platform set by the user is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The frame's pictures read and write settings: a machine root of the gallery's own.
  std::string root;
  // A root given by the caller is used as it is. Only a directory made here is noted in root,
  // which decides about the removal at the end.
  if (qEnvironmentVariableIsEmpty("KELVARA_ROOT")) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/kelvara-gallery-XXXXXX";
    if (char* made = mkdtemp(pattern)) {
      root = made;
      qputenv("KELVARA_ROOT", made);
    }
  }
  QApplication app(argc, argv);
  // The scenes open and close windows one after another, and closing the last of them must not ask
  // the application to quit.
  QApplication::setQuitOnLastWindowClosed(false);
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
  std::vector<kelvara::gallery::Scene> scenes = kelvara::gallery::RenderAllScenes();
  for (auto& scene : kelvara::gallery::RenderFrameScenes()) scenes.push_back(std::move(scene));
  for (auto& scene : kelvara::gallery::RenderViewScenes()) scenes.push_back(std::move(scene));
  for (auto& scene : kelvara::gallery::RenderDialogScenes()) scenes.push_back(std::move(scene));
  for (auto& scene : kelvara::gallery::RenderShrinkScenes()) scenes.push_back(std::move(scene));
  for (const auto& scene : scenes) {
    const QString path = outDir + "/" + scene.fileName;
    // A picture that fails is counted and the rest are still written; one failure is enough for
    // exit code 1.
    if (scene.image.isNull() || !scene.image.save(path, "PNG")) {
      std::fprintf(stderr, "kelvara-gallery: cannot write %s\n", qPrintable(path));
      ++failures;
      continue;
    }
    std::printf("%s\n", qPrintable(path));
  }
  if (!root.empty()) std::filesystem::remove_all(root);
  return failures == 0 ? 0 : 1;
}
