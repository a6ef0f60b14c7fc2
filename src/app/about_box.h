// The about box: product name, build number, the driver-control library's version and the
// maker's notice, under the common dialog header.
#pragma once
#include <QString>

#include "app/dialog_look.h"

namespace kelvara {

inline constexpr int kBuildNumber = 2020050302;

// "Kelvara SDK Version : %04d%02d%02d%02d" from a file version's four parts.
QString FormatSdkVersionLine(int major, int minor, int build, int revision);
// The line for the file version of the "NorvaultNI.dll" deployed in the working folder; empty when
// the file is missing or carries no version.
QString DeployedSdkVersionLine();

class AboutBox : public SkinDialog {
  Q_OBJECT
 public:
  // sdkVersionLine: the formatted version of the working folder's "NorvaultNI.dll", empty when it
  // could not be read. webAddress: the maker's web address.
  AboutBox(QWidget* parent, const QString& sdkVersionLine, const QString& webAddress);

  const QString& SdkVersionLine() const { return sdkVersionLine_; }
  // Where each of the five lines is drawn, top to bottom.
  static QRect LineRect(int index, int clientWidth);

 protected:
  void PaintContents(QPainter& painter) override;
  void OnEnter() override;

 private:
  QString sdkVersionLine_;
  QString webAddress_;
};

}  // namespace kelvara
