// The frame's side of the disk-operation and login models, and the worker run behind the busy popup.
#include "app/dialogs/dialog_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <thread>

#include "app/frame/busy_popup.h"
#include "app/frame/main_frame.h"
#include "app/message_box.h"
#include "app/text_drawing.h"
#include "app/view/disk_view.h"
#include "disk/disk_op_selection.h"
#include "disk/inventory.h"
#include "platform/message_catalogue.h"
#include "remote/remote_server.h"

namespace kelvara {

QString CatalogueText(uint32_t id) { return QString::fromStdString(GetMessageText(id)); }

void DrawDialogText(QPainter& painter, int x, int y, const QString& text) { MarkupRenderer().Draw(painter, x, x, y, text); }

QString SingleLineText(const QString& text, int maxChars) {
  QString line;
  for (QChar c : text) {
    if (line.size() >= maxChars) break;
    line += (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
                ? QChar(' ')
                : c;
  }
  return line;
}

void RunBehindBusyPopup(QWidget* owner, const std::function<void()>& worker, uint32_t textId, uint32_t titleId) {
  std::thread thread(worker);
  ShowBusyPopup(true, textId, owner, titleId);
  thread.join();
}

bool FrameSelection(QWidget* frame, VolumeSelection* out) {
  auto* main = static_cast<CMainFrame*>(frame);
  return main && main->View() && main->View()->Selection(out);
}

bool ActionEnabled(QWidget* frame, int actionIndex) {
  VolumeSelection selection{};
  return FrameSelection(frame, &selection) && IsActionOffered(selection, actionIndex);
}

// ---- disk operations ----

FrameDiskOpHost::FrameDiskOpHost(CMainFrame* frame, const VolumeSelection& selection)
    : frame_(frame), selection_(selection) {}

bool FrameDiskOpHost::IsAdminMode() { return frame_->AdminMode(); }

bool FrameDiskOpHost::IsSelectionCurrent(const DiskOpTarget&) { return kelvara::IsSelectionCurrent(selection_); }

bool FrameDiskOpHost::AskYesNo(const std::string& text, const std::string& caption) {
  return kelvara::ShowMessage(frame_, QString::fromStdString(text), QString::fromStdString(caption),
                              MB_YESNO | MB_ICONQUESTION) == IDYES;
}

void FrameDiskOpHost::ShowError(const std::string& text, const std::string& caption, WinError code) {
  kelvara::ShowMessage(frame_, QString::fromStdString(text), QString::fromStdString(caption), MB_OK | MB_ICONERROR,
                       code);
}

void FrameDiskOpHost::RunWorker(const std::function<void()>& worker, uint32_t busyTextId, uint32_t titleId) {
  RunBehindBusyPopup(frame_, worker, busyTextId, titleId);
}

// ---- login ----

FrameLoginHost::FrameLoginHost(CMainFrame* frame, QWidget* messageOwner)
    : frame_(frame), owner_(messageOwner ? messageOwner : frame) {}

bool FrameLoginHost::IsSelectionCurrent(const VolumeSelection& selection) {
  return kelvara::IsSelectionCurrent(selection);
}

void FrameLoginHost::ShowMessage(const std::string& text, const std::string& caption, uint32_t boxType) {
  kelvara::ShowMessage(owner_, QString::fromStdString(text), QString::fromStdString(caption), MB_OK | boxType);
}

RemoteHeaderFetch FrameLoginHost::FetchRemoteHeader(const VolumeSelection& selection, uint32_t timeoutMs,
                                                    std::vector<uint8_t>* reply) {
  RemoteManager* remote = frame_->Remote();
  const std::string address(selection.serverAddress, strnlen(selection.serverAddress, sizeof selection.serverAddress));
  RemoteClientConnection* client = remote ? remote->FindClient(address, selection.serverPort) : nullptr;
  if (!client) return RemoteHeaderFetch::kNotSent;
  RemoteNoticeQueue answers;
  client->SetLoginWindow(&answers);
  if (!client->FetchHeader(selection.disk.diskNumber, selection.record.startingOffset + selection.disk.bytesPerSector)) {
    client->SetLoginWindow(nullptr);
    return RemoteHeaderFetch::kNotSent;
  }
  // The wait keeps the windows painting; the connection may end meanwhile, so it is looked up again.
  std::optional<RemoteNotice> notice;
  QElapsedTimer clock;
  clock.start();
  while (!notice && clock.elapsed() < timeoutMs) {
    notice = answers.Wait(50);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  }
  if (RemoteClientConnection* still = remote->FindClient(address, selection.serverPort)) still->SetLoginWindow(nullptr);
  if (!notice) return RemoteHeaderFetch::kTimedOut;
  if (notice->buffer.empty()) return RemoteHeaderFetch::kNoBuffer;
  *reply = std::move(notice->buffer);
  return RemoteHeaderFetch::kReply;
}

// ---- services ----

DiskOpServices ProgramDiskOpServices(const std::shared_ptr<driver::DriverBinding>& binding) {
  DiskOpServices services = BindingDiskOpServices(binding);
  services.keepOriginalPauses = true;
  return services;
}

LoginServices ProgramLoginServices(const std::shared_ptr<driver::DriverBinding>& binding, CMainFrame* frame) {
  LoginServices services = BindingLoginServices(binding);
  AttachRemoteServer(&services, frame->Remote());
  QPointer<CMainFrame> window(frame);
  services.hideMainWindow = [window] {
    if (CMainFrame* target = window.data())
      QMetaObject::invokeMethod(target, [target] { target->close(); }, Qt::QueuedConnection);
  };
  return services;
}

}  // namespace kelvara
