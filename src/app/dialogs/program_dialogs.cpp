/*
 * Fills the frame's dialog table with one handler per command, so the frame can open a window
 * without knowing its class. Most handlers first read the selection and check that their action is
 * offered, and return silently if it is not. The disk, login and logout handlers then pass the
 * operation code a host or services and, where a window is needed, a callback that opens it.
 * Models belong to whoever makes the call, while dialogs are stack objects that end with the
 * handler or callback. The driver binding is a shared pointer copied into the handlers that need
 * it, so it lives as long as they are registered.
 */
#include "app/dialogs/program_dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QProcess>

#include "app/about_box.h"
#include "app/dialogs/confirm_dialog.h"
#include "app/dialogs/connect_dialog.h"
#include "app/dialogs/dialog_support.h"
#include "app/dialogs/drive_properties_dialog.h"
#include "app/dialogs/format_dialog.h"
#include "app/dialogs/initialise_disk_dialog.h"
#include "app/dialogs/login_dialog.h"
#include "app/dialogs/new_volume_dialog.h"
#include "app/dialogs/options_dialog.h"
#include "app/dialogs/password_change_dialog.h"
#include "app/dialogs/server_settings_dialog.h"
#include "app/dialogs/volume_properties_dialog.h"
#include "app/frame/application.h"
#include "app/gdi_compat.h"
#include "app/message_box.h"
#include "disk/delete_volume.h"
#include "disk/disk_op_selection.h"
#include "disk/format_dialog.h"
#include "disk/format_volume.h"
#include "disk/initialise_disk.h"
#include "disk/inventory.h"
#include "disk/new_volume.h"
#include "disk/safe_removal.h"
#include "install/autostart.h"
#include "install/installation.h"
#include "login/login_worker.h"
#include "login/logout.h"
#include "platform/installation_settings.h"
#include "platform/machine_root.h"
#include "platform/registry_store.h"
#include "platform/system_info.h"
#include "web/web_service.h"

namespace kelvara {

namespace {

using Binding = std::shared_ptr<driver::DriverBinding>;

// The cast is unchecked, so every handler that uses it must be called with the main frame itself;
// any other widget would give undefined behaviour.
CMainFrame* Frame(QWidget* widget) { return static_cast<CMainFrame*>(widget); }

// The selection a command acts on, when its action is enabled for it.
bool SelectionFor(QWidget* frame, int action, VolumeSelection* selection) {
  // The order matters: IsActionOffered reads the selection that FrameSelection has just filled in.
  // False means either no selection or an action not offered, and callers treat both alike.
  return FrameSelection(frame, selection) && IsActionOffered(*selection, action);
}

// Binds the frame as popup owner, so the login and logout code can run slow work without knowing
// about windows. The result holds a plain pointer and must not outlive the frame.
RunWorkerFn BusyPopupRunner(CMainFrame* frame) {
  return [frame](const std::function<void()>& worker, uint32_t textId, uint32_t titleId) {
    RunBehindBusyPopup(frame, worker, textId, titleId);
  };
}

void NewVolume(CMainFrame* frame, const Binding& binding) {
  VolumeSelection selection{};
  if (!SelectionFor(frame, kActNewVolume, &selection)) return;
  FrameDiskOpHost host(frame, selection);
  // Kept in a local because two places need the same set: the dialog takes its logicalDrives, and
  // StartNewVolume takes the whole of it.
  const DiskOpServices services = ProgramDiskOpServices(binding);
  StartNewVolume(TargetFromSelection(selection), host, [&](NewVolumeDialogModel& model) {
    // The dialog can ask again whether the selection is still current, since disks may change
    // while it is open. Both lambdas refer to locals of this function, so they must not be kept
    // after StartNewVolume returns.
    NewVolumeDialog dialog(frame, model, selection.disk.diskNumber, [&] { return IsSelectionCurrent(selection); },
                           services.logicalDrives);
    return dialog.Run();
  }, services, frame->Sink());
}

void DeleteVolume(CMainFrame* frame, const Binding& binding) {
  VolumeSelection selection{};
  if (!SelectionFor(frame, kActDeleteVolume, &selection)) return;
  FrameDiskOpHost host(frame, selection);
  // Qt stacks override cursors, so each set here needs its restore. The callback pops the wait
  // cursor while the question is open and pushes it again before returning; the final restore
  // below therefore balances whether or not the callback ran.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  StartDeleteVolume(TargetFromSelection(selection), host, [&](DeleteConfirmationModel& model) {
    QApplication::restoreOverrideCursor();
    ConfirmDialog dialog(frame, DeleteConfirmSpec());
    // The box writes straight into the caller's model. The reference holds because the dialog, and
    // the connection with it, ends before the callback returns.
    QObject::connect(dialog.CheckBox(), &QCheckBox::toggled, [&model](bool ticked) { model.SetConfirmed(ticked); });
    // Closing the dialog with OK is not enough: the model must also agree, so a volume is not
    // deleted unless the confirmation was recorded there.
    const bool accepted = dialog.exec() == QDialog::Accepted && model.AcceptEnabled();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    return accepted;
  }, ProgramDiskOpServices(binding), frame->Sink());
  QApplication::restoreOverrideCursor();
}

void InitialiseDisk(CMainFrame* frame, const Binding& binding) {
  VolumeSelection selection{};
  if (!SelectionFor(frame, kActInitialise, &selection)) return;
  FrameDiskOpHost host(frame, selection);
  StartInitialiseDisk(TargetFromSelection(selection), host, [&](InitialiseDiskDialogModel& model) {
    // The size text is built inside the callback because the disk size comes from the model, which
    // exists only once StartInitialiseDisk calls back. The cast is there because FormatByteSize is
    // handed a signed 64-bit count.
    const QString size = QString::fromStdString(FormatByteSize(static_cast<int64_t>(model.DiskSize()), true, false));
    InitialiseDiskDialog dialog(frame, model, size);
    return dialog.exec() == QDialog::Accepted;
  }, ProgramDiskOpServices(binding), frame->Sink());
}

void SafeRemoval(CMainFrame* frame, const Binding& binding) {
  VolumeSelection selection{};
  if (!SelectionFor(frame, kActSafeRemoval, &selection)) return;
  FrameDiskOpHost host(frame, selection);
  // Unlike the other disk commands, this one supplies no dialog callback; the host and the sink
  // are its only links to the frame.
  StartSafeRemoval(TargetFromSelection(selection), host, ProgramDiskOpServices(binding), frame->Sink());
}

void Login(CMainFrame* frame, const Binding& binding) {
  VolumeSelection selection{};
  if (!SelectionFor(frame, kActLogin, &selection)) return;
  FrameLoginHost host(frame);
  RegistryStore store;
  StartLogin(selection, host, store, ProgramLoginServices(binding, frame), frame->Sink(),
             [&](LoginDialogModel& model, LoginRequest* request) {
               LoginDialog dialog(frame, model, request);
               // While the login dialog is open, the host's messages must belong to it and not to
               // the frame behind it. The owner goes back to the frame before the dialog is
               // destroyed, or the host would keep a dangling pointer.
               host.SetMessageOwner(&dialog);
               const LoginDialogAction action = dialog.Run();
               host.SetMessageOwner(frame);
               return action;
             },
             BusyPopupRunner(frame));
}

void Logout(CMainFrame* frame, const Binding& binding) {
  VolumeSelection selection{};
  if (!SelectionFor(frame, kActLogout, &selection)) return;
  const LoginServices services = ProgramLoginServices(binding, frame);
  driver::MountTable table{};
  // The mount table is read afresh for this command. A missing query function or a non-zero result
  // ends the command without a message, because no letter could be found.
  if (!services.queryMounts || services.queryMounts(&table) != 0) return;
  // The letter to log out comes from matching the selection against the mount table, not from the
  // selection's own record. Zero means no logged-in match, and nothing is done.
  const char letter = LoggedInLetter(table, selection);
  if (!letter) return;
  // The layout passed in is ignored; the question is built from LogoutConfirmSpec instead.
  StartLogoutVolume(letter, [frame](const ConfirmDialogLayout&) {
    ConfirmDialog dialog(frame, LogoutConfirmSpec());
    return dialog.exec() == QDialog::Accepted;
  }, services, frame->Sink(), BusyPopupRunner(frame));
}

void ChangePassword(CMainFrame* frame) {
  VolumeSelection selection{};
  if (!SelectionFor(frame, kActChangePassword, &selection)) return;
  // Declared before the dialog, which works on it by reference, so that it is destroyed after the
  // dialog.
  PasswordChangeModel model(selection);
  PasswordChangeDialog dialog(frame, model);
  dialog.exec();
}

// The frame as the properties command sees it.
class PropertiesHost : public VolumePropertiesHost {
 public:
  explicit PropertiesHost(CMainFrame* frame) : frame_(frame) {}
  // The qualification is essential: inside the class the plain name finds this member, which would
  // then call itself without end.
  bool IsSelectionCurrent(const VolumeSelection& selection) override { return kelvara::IsSelectionCurrent(selection); }
  void ShowPropertiesDialog(VolumePropertiesModel& model) override {
    VolumePropertiesDialog dialog(frame_, model);
    dialog.exec();
  }
  void RequestRefresh() override { frame_->PostFrameCommand(kFrameRefresh); }

 private:
  CMainFrame* frame_;
};

void SecureProperties(CMainFrame* frame) {
  VolumeSelection selection{};
  if (!SelectionFor(frame, kActSecureProperties, &selection)) return;
  PropertiesHost host(frame);
  RunVolumePropertiesCommand(selection, host);
}

// "포맷(&F)...": the format dialog of the selected lettered volume.
void Format(CMainFrame* frame) {
  VolumeSelection selection{};
  if (!SelectionFor(frame, kActFormat, &selection)) return;
  FrameDiskOpHost host(frame, selection);
  FormatSelectedDrive(TargetFromSelection(selection), host, [frame](FormatDialogModel& model,
                                                                    const std::function<void()>& runFormat) {
    // runFormat is handed on to the dialog, so the format can be started from inside it while the
    // window is still open.
    FormatDialog dialog(frame, model, runFormat);
    dialog.exec();
  }, frame->Sink(), RunFormatCommand);
}

// "등록 정보": the program's own properties window of the selected lettered volume.
void Properties(CMainFrame* frame) {
  VolumeSelection selection{};
  if (!SelectionFor(frame, kActProperties, &selection)) return;
  DriveProperties drive;
  // The properties are read once before the window is built, so the dialog shows a snapshot. If
  // reading fails, no window opens.
  if (ReadDriveProperties(static_cast<char>(selection.record.driveLetter), &drive) != ERROR_SUCCESS) return;
  DrivePropertiesDialog dialog(frame, drive);
  dialog.exec();
}

// "설정": the options dialog; its start-at-logon box acts at once through the scheduler library,
// which stays loaded while the dialog is open. Start at logon needs the installed program: the
// installation is offered first.
void Options(CMainFrame* frame) {
  // Declared first so that it is destroyed last: the lambdas below and the dialog that uses them
  // hold a reference to it.
  install::SchedulerBinding scheduler;
  auto installWithQuestion = [frame] {
    install::InstallReport report;
    const bool installed = install::Install(install::RunningProgramFile(), [frame](const std::string& text,
                                                                                   const std::string& caption) {
      return ShowMessage(frame, QString::fromStdString(text), QString::fromStdString(caption),
                         MB_YESNO | MB_ICONQUESTION) == IDYES;
    }, &report);
    // A user who answered no gets no further message; only a real failure is reported, with its
    // error code. Both cases return false.
    if (!installed && !report.declined)
      ShowMessage(frame, QString::fromStdString(report.detail), QString(), MB_OK | MB_ICONERROR, report.error);
    return installed;
  };
  AutostartControl autostart;
  autostart.isEnabled = [&scheduler] { return scheduler.IsAutostartEnabled(); };
  autostart.setEnabled = [&scheduler, installWithQuestion](bool enable) {
    // The callback reports whether the box ended up as asked, not whether start at logon is on. If
    // ticking yields false, the result is false; if unticking yields false, the result is true.
    return install::OnAutostartBoxClicked(scheduler, enable, installWithQuestion) == enable;
  };
  OptionsDialog dialog(frame, frame->App(), autostart);
  dialog.exec();
}

// "탐색": the drive's folder in the desktop's file manager.
void Explore(CMainFrame* frame) {
  VolumeSelection selection{};
  if (!SelectionFor(frame, kActExplore, &selection)) return;
  const char letter = static_cast<char>(selection.record.driveLetter);
  // Rejects a zero letter as well as anything outside A to Z before a mount path is built from it.
  if (letter < 'A' || letter > 'Z') return;
  const QString folder = QString::fromStdString(MachineRoot::Current().DriveMountPoint(letter).string());
  // Starts the opener as a separate process that is not waited for. The folder is passed as one
  // list element without a shell, so spaces in the path need no quoting.
  QProcess::startDetached("xdg-open", {folder});
}

}  // namespace

void RegisterProgramDialogs(FrameServices& services, const DialogContext& context) {
  // A copy, because the handlers run long after this function returns and must not refer to the
  // caller's context.
  const Binding binding = context.binding;
  services.dialogs[kCmdAbout] = [](QWidget* frame) {
    AboutBox box(frame, DeployedSdkVersionLine(), QString::fromStdString("http://" + installation::WebHost()));
    box.exec();
  };
  services.dialogs[kCmdPublicAddress] = [](QWidget* frame) {
    // The address is fetched on this thread, so the window does not respond until it arrives;
    // hence the wait cursor. It is removed before the message box opens, which would otherwise
    // show it too.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QString text = QString::fromStdString(web::GetPublicAddressText());
    QApplication::restoreOverrideCursor();
    ShowMessage(frame, text, QString(), MB_OK | MB_ICONINFORMATION);
  };
  services.dialogs[1000] = [binding](QWidget* frame) { NewVolume(Frame(frame), binding); };
  services.dialogs[1001] = [binding](QWidget* frame) { DeleteVolume(Frame(frame), binding); };
  services.dialogs[1003] = [binding](QWidget* frame) { Login(Frame(frame), binding); };
  services.dialogs[1004] = [binding](QWidget* frame) { Logout(Frame(frame), binding); };
  services.dialogs[1006] = [](QWidget* frame) { Options(Frame(frame)); };
  services.dialogs[1007] = [](QWidget* frame) {
    // Without a remote manager the command does nothing. The dialog keeps a reference to the
    // manager, so it must stay alive until exec returns.
    if (RemoteManager* remote = Frame(frame)->Remote()) {
      ServerSettingsDialog dialog(frame, *remote);
      dialog.exec();
    }
  };
  services.dialogs[kCmdSecureProperties] = [](QWidget* frame) { SecureProperties(Frame(frame)); };
  services.dialogs[kCmdChangePassword] = [](QWidget* frame) { ChangePassword(Frame(frame)); };
  services.dialogs[kCmdInitialise] = [binding](QWidget* frame) { InitialiseDisk(Frame(frame), binding); };
  services.dialogs[kCmdSafeRemoval] = [binding](QWidget* frame) { SafeRemoval(Frame(frame), binding); };
  services.dialogs[kCmdExplore] = [](QWidget* frame) { Explore(Frame(frame)); };
  services.dialogs[kCmdFormat] = [](QWidget* frame) { Format(Frame(frame)); };
  services.dialogs[kCmdProperties] = [](QWidget* frame) { Properties(Frame(frame)); };
  // Kept apart from the dialogs table because this callback also takes the remote window and
  // returns the dialog's result to its caller.
  services.connectDialog = [](QWidget* frame, RemoteWindow* window) {
    ConnectDialog dialog(frame, window);
    return dialog.Run();
  };
}

}  // namespace kelvara
