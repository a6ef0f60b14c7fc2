/*
 * Carries the program from its first decision to a shown main window, and takes it apart again at
 * the end. InitInstance lets the launcher decide whether this process runs at all, deploys and
 * checks the libraries, then fills a FrameServices with closures and builds the frame from it. It
 * returns false with exit code 0 when the launcher has settled the start, and with 1 when
 * deployment, binding or the version check fails. Program::State keeps the objects those closures
 * and callbacks borrow, so the teardown order matters: notice sources first, then the frame, then
 * the libraries it calls.
 */
#include "app/frame/program.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

#include <QApplication>
#include <QPalette>
#include <QScreen>

#include "app/dialogs/program_dialogs.h"
#include "app/dialogs/shrink_dialog.h"
#include "app/frame/application.h"
#include "app/frame/main_frame.h"
#include "app/frame/session_end.h"
#include "app/frame/startup_launcher.h"
#include "app/frame/window_messages.h"
#include "app/gdi_compat.h"
#include "app/message_box.h"
#include "app/resources.h"
#include "driverctl/driver_binding.h"
#include "install/deployment.h"
#include "install/installation.h"
#include "login/idle_logout.h"
#include "login/login_services.h"
#include "platform/device_monitor.h"
#include "platform/drive_letters.h"
#include "platform/file_version.h"
#include "platform/installation_settings.h"
#include "platform/instance_signal.h"
#include "platform/machine_root.h"
#include "platform/message_catalogue.h"
#include "platform/registry_store.h"
#include "platform/virtual_disk.h"
#include "remote/remote_server.h"
#include "web/web_service.h"

namespace kelvara {

namespace {
constexpr uint32_t kMsgLibraryUnreadable = 382;
constexpr uint32_t kMsgEngineUpdated = 383;
constexpr uint32_t kOldDriverVersion = 260;
constexpr uint32_t kNiDriverVersion = 261;
constexpr char kShrinkLibrary[] = "Norvaultsh.dll";
constexpr char kShrinkExport[] = "ORBSOFT_KELVARASHK";

QString Text(uint32_t id) { return QString::fromStdString(GetMessageText(id)); }

// The installation's question (message 45 titled 46) in the skinned message box.
install::AskYesNo AskInstall() {
  // Only IDYES counts as consent; any other result of the box is a no.
  return [](const std::string& text, const std::string& caption) {
    return ShowMessage(nullptr, QString::fromStdString(text), QString::fromStdString(caption),
                       MB_YESNO | MB_ICONQUESTION) == IDYES;
  };
}

// The launcher runs before the frame exists, so these boxes have no owner window.
class GuiLauncherUi : public LauncherUi {
 public:
  void ShowMessage(uint32_t textId, uint32_t iconType) override {
    // The namespace must be spelled out: inside this class a plain ShowMessage finds the member,
    // which takes other arguments.
    kelvara::ShowMessage(nullptr, Text(textId), QString(), MB_OK | iconType);
  }
  bool AskYesNo(uint32_t textId, uint32_t iconType) override {
    return kelvara::ShowMessage(nullptr, Text(textId), QString(), MB_YESNO | iconType) == IDYES;
  }
  void ShowRefusal(const std::string& text) override {
    kelvara::ShowMessage(nullptr, QString::fromStdString(text), QString(), MB_OK | MB_ICONERROR);
  }
};

}  // namespace

// The binding is shared because the frame's closures each hold a copy of the pointer.
// remoteMachine is lent out as a raw pointer instead, so it must outlive the remote manager that
// the frame owns.
struct Program::State {
  std::shared_ptr<driver::DriverBinding> binding = std::make_shared<driver::DriverBinding>();
  std::unique_ptr<LocalRemoteMachine> remoteMachine;
  std::unique_ptr<InstanceSignalListener> signal;
  std::unique_ptr<DeviceMonitor> monitor;
  std::unique_ptr<ShutdownWatch> shutdownWatch;
};

Program::Program(Application& app) : app_(app), state_(std::make_unique<State>()) {}

// The monitor and the signal listener call back with a raw frame pointer, so they end before the
// frame does. After ExitInstance the resets find null pointers and do nothing.
Program::~Program() {
  if (state_->monitor) state_->monitor->Stop();
  state_->signal.reset();
  frame_.reset();
}

bool Program::InitInstance(const ProgramOptions& options, int* exitCode) {
  *exitCode = 0;
  // 1. Start-up decision: run, install, uninstall or hand over.
  GuiLauncherUi ui;
  LauncherActions actions;
  actions.install = [](bool silent) {
    install::InstallReport report;
    bool installed = install::Install(install::RunningProgramFile(), silent ? install::AskYesNo() : AskInstall(), &report);
    // "/INSTALL" asks nothing and shows nothing; a script that ran it still learns what failed.
    if (!installed && !report.declined) std::fprintf(stderr, "Kelvara.exe: %s\n", report.detail.c_str());
    return installed;
  };
  actions.uninstall = [] { install::Uninstall(); };
  char self[4096] = {};
  // readlink adds no terminating null, so the string is built from the returned count. On failure
  // n is -1 and the path stays empty.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::filesystem::path runningFile = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  StartupLauncher launcher(options.commandLine, runningFile, ui, actions);
  LaunchOutcome outcome = launcher.Run(&app_.instanceMutex);
  if (outcome != LaunchOutcome::kRunProgram) return false;
  // Set before deployment, so that an ExitInstance after a failed later step still clears the
  // working folder.
  running_ = true;

  // The machine root's folders; a fresh root gets its virtual USB disk, so there is something to
  // try without hardware.
  MachineRoot root = MachineRoot::Current();
  root.EnsureLayout();
  (void)VirtualDisks(root).EnsureDefaultDisk();

  // 2-3. Dialog colours, the hand cursor.
  QPalette palette = QApplication::palette();
  palette.setColor(QPalette::Window, Qt::white);
  palette.setColor(QPalette::WindowText, Qt::black);
  QApplication::setPalette(palette);
  (void)HandCursor();

  // 4. The libraries and drivers from the embedded cabinet into the working folder.
  install::DeployResult deployed = install::DeployEmbeddedPackage();
  if (deployed.error != ERROR_SUCCESS) {
    QString text = Text(kMsgLibraryUnreadable);
    if (!deployed.detail.empty()) text += "\n\n" + QString::fromStdString(deployed.detail);
    ShowMessage(nullptr, text, QString(), MB_OK | MB_ICONERROR, deployed.error);
    *exitCode = 1;
    return false;
  }

  // 5. The drivers' versions through the binding.
  driver::DriverBinding& binding = *state_->binding;
  if (!binding.EnsureBound()) {
    ShowMessage(nullptr, Text(kMsgLibraryUnreadable), QString(), MB_OK | MB_ICONERROR);
    *exitCode = 1;
    return false;
  }
  uint32_t oldVersion = binding.VersionOld();
  uint32_t niVersion = binding.VersionNI();
  // A version of 0 passes; only another number that differs from the expected one stops the start.
  // For example, 0 and 261 go on, while 259 and 261 end here.
  if ((oldVersion != 0 && oldVersion != kOldDriverVersion) || (niVersion != 0 && niVersion != kNiDriverVersion)) {
    ShowMessage(nullptr, Text(kMsgEngineUpdated), QString(), MB_OK | MB_ICONERROR);
    *exitCode = 1;
    return false;
  }

  // 6. Icons and skins.
  app_.LoadIconsAndSkins();

  // 7. The shrink library, when it is there and gives its table.
  std::filesystem::path shrink = install::WorkingFolderPath() / kShrinkLibrary;
  // The library is optional: if it is absent or does not load, the start goes on without it.
  if (std::filesystem::exists(shrink)) {
    if (void* module = ::dlopen(shrink.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      using ShrinkExport = int (*)(ShrinkOps*, uint32_t);
      auto exported = reinterpret_cast<ShrinkExport>(::dlsym(module, kShrinkExport));
      if (exported) exported(&app_.shrinkOps, sizeof(ShrinkOps));
      // The table decides, not the export's return value: without queryMaxShrink the library is
      // not kept.
      if (!app_.shrinkOps.queryMaxShrink) {
        ::dlclose(module);
        // Entries already filled in would point into the closed library, so the whole table is
        // emptied.
        app_.shrinkOps = ShrinkOps{};
      } else {
        // The handle keeps the library loaded while shrinkOps points into it; ExitInstance closes
        // it.
        app_.shrinkModule = module;
      }
    }
  }
  // 8. Sockets need no start-up here.

  // 9-10. The main frame.
  FrameServices services;
  // Captured by value, so the binding object lives as long as any closure that uses it.
  auto bindingPtr = state_->binding;
  services.queryMounts = [bindingPtr](driver::MountTable* table) { return bindingPtr->QueryMounts(table); };
  services.dismountAll = [bindingPtr](uint32_t mask) { return bindingPtr->DismountAll(mask); };
  services.startDriverServices = [bindingPtr] { return bindingPtr->StartServices(); };
  services.dismountDrive = [bindingPtr](char letter) { return bindingPtr->DismountDrive(letter); };
  // A new snapshot for each call, so the frame sees the letters as they are at that moment.
  services.logicalDrives = [] { return DriveLetterSnapshot::Take().LogicalDrives(); };
  NamedMutex* mutex = app_.instanceMutex.get();
  // Copied because the sequence runs on the frame's worker and may outlast the options reference.
  std::string commandLine = options.commandLine;
  services.startupSequence = [mutex, commandLine](FrameSink& sink) {
    web::UpdateLaunch launch;
    launch.instanceLock = mutex;
    launch.commandLine = commandLine;
    launch.workingFolder = install::WorkingFolderPath();
    web::RunStartupSequence(sink, launch);
  };
  state_->remoteMachine = std::make_unique<LocalRemoteMachine>(
      [bindingPtr](std::vector<LocalMount>* mounts) -> uint32_t {
        driver::MountTable table{};
        int32_t result = bindingPtr->QueryMounts(&table);
        // A failed query, such as 156 for a driver that is not ready, is passed on with no mounts
        // added.
        if (result != 0) return static_cast<uint32_t>(result);
        for (uint32_t i = 0; i < driver::kDriveCount; ++i) {
          // Bit 0 is drive A, and the same index reads the arrays: a mask of 12 has bits 2 and 3
          // set and lists C and D.
          if (!(table.mask & (1u << i))) continue;
          mounts->push_back(LocalMount{static_cast<char>('A' + i), table.diskNumber[i], table.regionStart[i],
                                       table.remoteAddress[i], table.readOnly[i]});
        }
        return 0;
      },
      &app_.diskMapLock);
  LocalRemoteMachine* machine = state_->remoteMachine.get();
  services.makeRemoteManager = [machine](RemoteWindow* window) {
    return std::make_unique<RemoteManager>(window, machine);
  };
  Application* app = &app_;
  services.makeIdleCheck = [app, bindingPtr](FrameSink& sink) {
    LoginServices login = BindingLoginServices(bindingPtr);
    // The minutes are read through app on each call, so a changed setting counts without making a
    // new check.
    return std::make_unique<IdleLogoutCheck>([app] { return app->settings.autoLogoutMinutes; },
                                             PlatformIdleClock(), login, sink);
  };
  services.deleteAppPath = [] { RegistryStore().DeleteSetting(setting::kAppPath); };
  // Dialogs must be registered before services is moved into the frame. The install entry assigned
  // below replaces any entry already under its id.
  RegisterProgramDialogs(services, DialogContext{state_->binding});
  RegisterShrinkDialog(services);
  // The main menu's install command: the installation with its question, message 48 in the tray.
  services.dialogs[kCmdInstall] = [](QWidget* frame) {
    install::InstallReport report;
    if (install::Install(install::RunningProgramFile(), AskInstall(), &report)) {
      // The cast relies on the frame passing itself as the widget, as FrameServices declares.
      static_cast<CMainFrame*>(frame)->ShowTrayBalloon(Text(install::kMsgInstalled));
    } else if (!report.declined) {
      ShowMessage(frame, QString::fromStdString(report.detail), QString(), MB_OK | MB_ICONERROR, report.error);
    }
  };
  frame_ = std::make_unique<CMainFrame>(app_, std::move(services));
  CMainFrame* frame = frame_.get();

  // A later start asks the running copy, by its caption, to come forward.
  InstanceSignalListener::Listen(kMainWindowCaption, [frame] {
    // Queued, so the window calls run in the frame's own thread. With the frame as context, Qt
    // drops calls still pending when it is destroyed. show brings it back from the tray,
    // showNormal from a minimised state.
    QMetaObject::invokeMethod(frame, [frame] {
      frame->show();
      frame->showNormal();
      frame->raise();
      frame->activateWindow();
    }, Qt::QueuedConnection);
  }, &state_->signal);

  // Device changes reach the frame as WM_DEVICECHANGE.
  state_->monitor = std::make_unique<DeviceMonitor>(MachineRoot::Current());
  state_->monitor->Start([frame](const DeviceChangeEvent& change) {
    // postEvent may be called from any thread, and Qt takes ownership of the event, so nothing
    // deletes it here.
    QCoreApplication::postEvent(frame, new WindowMessageEvent(WM_APP_DEVICE_CHANGE, 0, change.event));
  });

  // A shutdown announced by logind logs every volume out first, as the end of a session does.
  state_->shutdownWatch = std::make_unique<ShutdownWatch>(QDBusConnection::systemBus(),
                                                          [frame] { frame->LogoutAllForSessionEnd(); });

  frame->Create(options.runStartupWorker);
  if (app_.exiting) return true;  // an update is being started: the loop only ends the program
  frame->setWindowTitle(QString::fromUtf8(kMainWindowCaption));
  // Both centres are in whole pixels: a 460 by 345 frame on a free area of 1920 by 1080 at 0,0
  // moves to 959-229, 539-172, that is 730,367. Without a screen the position is left alone.
  if (QScreen* screen = frame->screen())
    frame->move(screen->availableGeometry().center() - frame->rect().center());
  frame->show();
  return true;
}

// The three sources of callbacks stop first, since each holds the raw frame pointer. The loop's
// result is handed back unchanged.
int Program::ExitInstance(int loopResult) {
  if (state_->monitor) state_->monitor->Stop();
  state_->signal.reset();
  state_->shutdownWatch.reset();
  // The frame goes before the shrink library and the binding, because its services and dialogs
  // call into them.
  frame_.reset();
  if (app_.shrinkModule) {
    ::dlclose(app_.shrinkModule);
    app_.shrinkModule = nullptr;
    app_.shrinkOps = ShrinkOps{};
  }
  state_->binding->Unload();
  // Only the running copy cleans the working folder: a start that handed over or found another
  // copy running must not take the libraries away from the copy that runs from there.
  if (running_) install::RemoveWorkingFolderLibraries(install::WorkingFolderPath());
  // Closed last, so the instance lock is still held while the libraries are being removed.
  if (app_.instanceMutex) app_.instanceMutex->Close();
  return loopResult;
}

}  // namespace kelvara
