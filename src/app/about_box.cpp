// About box layout: five centred lines below the header and the main icon at (50, 70).
#include "app/about_box.h"

#include "app/gdi_compat.h"
#include "app/resources.h"
#include "app/text_drawing.h"
#include "platform/file_version.h"
#include "platform/machine_root.h"
#include "platform/message_catalogue.h"

namespace kelvara {

namespace {
// The maker's rights notice, shown when the catalogue carries none (message 1000).
constexpr const char* kRightsNotice = "Copyright (C) NORVEX Co., Ltd. All rights reserved.";

// Pixel offsets and sizes of one text line. The top counts from the lower edge of the header, not
// from the top of the dialog.
struct LineSpec {
  int top;
  int height;
  int points;
  int weight;
};
// Entry i styles texts[i] in PaintContents, so both arrays must keep the same order and length as
// the loop there.
constexpr LineSpec kLines[] = {{10, 20, 11, 700}, {40, 14, 9, 400}, {65, 14, 9, 400}, {100, 14, 9, 400},
                               {125, 14, 9, 400}};
}  // namespace

QString FormatSdkVersionLine(int major, int minor, int build, int revision) {
  // The widths are minimums that pad with zeros: 2020, 5, 3, 2 gives 2020050302, while a part
  // above 99 makes the number longer.
  return QString::asprintf("Kelvara SDK Version : %04d%02d%02d%02d", major, minor, build, revision);
}

QString DeployedSdkVersionLine() {
  FileVersion version;
  if (!ReadFileVersion(MachineRoot::Current().WorkingDir() / "NorvaultNI.dll", &version)) return {};
  return FormatSdkVersionLine(static_cast<int>(version.major), static_cast<int>(version.minor),
                              static_cast<int>(version.build), static_cast<int>(version.revision));
}

AboutBox::AboutBox(QWidget* parent, const QString& sdkVersionLine, const QString& webAddress)
    : SkinDialog(parent, 230, 203), sdkVersionLine_(sdkVersionLine), webAddress_(webAddress) {}

// The index is not checked and must be 0 to 4. With a 446 x 55 header, index 0 gives a 426 x 20
// rectangle at (10, 65).
QRect AboutBox::LineRect(int index, int clientWidth) {
  const LineSpec& line = kLines[index];
  return QRect(10, HeaderHeight() + line.top, clientWidth - 20, line.height);
}

void AboutBox::PaintContents(QPainter& painter) {
  const QString notice = HasMessageText(1000) ? QString::fromStdString(GetMessageText(1000)) : kRightsNotice;
  const QString texts[] = {QString::fromStdString(GetMessageText(7)), QString("Build Number %1").arg(kBuildNumber),
                           sdkVersionLine_, notice, webAddress_};
  for (int i = 0; i < 5; ++i) {
    DrawLabel(painter, LineRect(i, width()), texts[i], kLines[i].points, kLabelColor, kLines[i].weight,
              kAlignCenter);
  }
  // The icon position is in dialog coordinates, without the header offset that LineRect adds.
  const QPixmap icon = LoadIconPixmap(128, 32);
  if (!icon.isNull()) painter.drawPixmap(QRect(50, 70, 32, 32), icon);
}

// Enter ends the dialog as accepted, while Escape and the close button reach OnCancel and reject
// it.
void AboutBox::OnEnter() { accept(); }

}  // namespace kelvara
