#include "app/dialogs/program_dialogs.h"

#include <QApplication>

#include "app/about_box.h"
#include "app/gdi_compat.h"
#include "app/message_box.h"
#include "platform/installation_settings.h"
#include "web/web_service.h"

namespace kelvara {

void RegisterProgramDialogs(FrameServices& services, const DialogContext&) {
  services.dialogs[kCmdAbout] = [](QWidget* frame) {
    AboutBox box(frame, DeployedSdkVersionLine(), QString::fromStdString("http://" + installation::WebHost()));
    box.exec();
  };
  services.dialogs[kCmdPublicAddress] = [](QWidget* frame) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QString text = QString::fromStdString(web::GetPublicAddressText());
    QApplication::restoreOverrideCursor();
    ShowMessage(frame, text, QString(), MB_OK | MB_ICONINFORMATION);
  };
}

}  // namespace kelvara
