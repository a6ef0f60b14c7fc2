// What the program's dialogs share towards the main frame: the selection they act on, the hosts
// through which the models of the disk operations and the login talk to the frame, the run of a
// worker thread behind the busy popup, and the services the program gives the workers (one
// driver binding for all of them).
#pragma once
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "disk/disk_operation.h"
#include "disk/disk_record.h"
#include "login/login_dialog.h"
#include "login/login_services.h"

class QPainter;
class QWidget;

namespace kelvara {

class CMainFrame;
struct DialogContext;

QString CatalogueText(uint32_t id);
// A dialog's label or marked-up text with its first line at (x, y); later lines start at x too.
void DrawDialogText(QPainter& painter, int x, int y, const QString& text);
// Text taken from a disk (an alias) made safe to draw on one line: control characters become
// spaces and the text is cut to maxChars characters.
QString SingleLineText(const QString& text, int maxChars);

// Starts the worker on its own thread, shows the busy popup (text, title) owned by owner until
// the worker has closed it, then waits for the thread to end.
void RunBehindBusyPopup(QWidget* owner, const std::function<void()>& worker, uint32_t textId, uint32_t titleId);

// The frame's current selection; false when nothing is selected.
bool FrameSelection(QWidget* frame, VolumeSelection* out);
// Whether the main command (ActionIndex) is enabled for the current selection.
bool ActionEnabled(QWidget* frame, int actionIndex);

// The frame as the disk operations see it: the selection re-read against the inventory, the
// questions and errors as skinned message boxes, the worker behind the busy popup.
class FrameDiskOpHost : public DiskOpHost {
 public:
  FrameDiskOpHost(CMainFrame* frame, const VolumeSelection& selection);
  bool IsAdminMode() override;
  bool IsSelectionCurrent(const DiskOpTarget& target) override;
  bool AskYesNo(const std::string& text, const std::string& caption) override;
  void ShowError(const std::string& text, const std::string& caption, WinError code) override;
  void RunWorker(const std::function<void()>& worker, uint32_t busyTextId, uint32_t titleId) override;

 private:
  CMainFrame* frame_;
  VolumeSelection selection_;
};

// The frame as the login sees it; a remote volume's header is asked of the client connection
// that listed it, and the answer is awaited with the user interface running.
class FrameLoginHost : public LoginHost {
 public:
  explicit FrameLoginHost(CMainFrame* frame, QWidget* messageOwner = nullptr);
  void SetMessageOwner(QWidget* owner) { owner_ = owner; }
  bool IsSelectionCurrent(const VolumeSelection& selection) override;
  void ShowMessage(const std::string& text, const std::string& caption, uint32_t boxType) override;
  RemoteHeaderFetch FetchRemoteHeader(const VolumeSelection& selection, uint32_t timeoutMs,
                                      std::vector<uint8_t>* reply) override;

 private:
  CMainFrame* frame_;
  QWidget* owner_;
};

// The services of the disk workers: the platform's, random values, the driver binding's mount,
// dismount and mount table, the header writer with the bound library's formatter, FORMAT.COM.
DiskOpServices ProgramDiskOpServices(const std::shared_ptr<driver::DriverBinding>& binding);
// The services of the login and logout workers, with the frame's remote server for the writer
// query and the frame's hiding to the tray.
LoginServices ProgramLoginServices(const std::shared_ptr<driver::DriverBinding>& binding, CMainFrame* frame);

}  // namespace kelvara
