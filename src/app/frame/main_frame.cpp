/*
 * Runs the main window: it turns menu, toolbar, tray, timer, device and network events into
 * commands and carries them out on the main thread. Workers and the sink post numbered commands,
 * which event() passes to HandleFrameCommand; dialogs and driver calls come from the services
 * table, where entries may be empty. A refresh goes from Refresh through RefreshFinished to
 * EndRefresh, and refreshRunning_ holds back a second one in between. Closing merely hides the
 * window unless the exiting flag was set first.
 */
#include "app/frame/main_frame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QMenu>
#include <QMenuBar>
#include <QResizeEvent>
#include <QScreen>
#include <QWheelEvent>
#include <chrono>

#include "app/frame/application.h"
#include "app/frame/busy_popup.h"
#include "app/frame/window_messages.h"
#include "app/gdi_compat.h"
#include "app/message_box.h"
#include "app/resources.h"
#include "app/view/disk_view.h"
#include "login/idle_logout.h"
#include "platform/idle_time.h"
#include "platform/message_catalogue.h"
#include "remote/remote_server.h"

namespace kelvara {

namespace {
QString Text(uint32_t id) { return QString::fromStdString(GetMessageText(id)); }

// Messages the frame shows.
constexpr uint32_t kMsgProgramTitle = 7;      // "Kelvara.Remote 2.0"
constexpr uint32_t kMsgConfirm = 9;           // "확인"
constexpr uint32_t kMsgLogout = 94;           // "로그아웃"
constexpr uint32_t kMsgTrayOpen = 120;        // "열기(&O)"
constexpr uint32_t kMsgTrayExit = 121;        // "종료(&X)"
constexpr uint32_t kMsgCheckingUpdate = 205;  // "프로그램의 업데이트 정보를 확인 중입니다."
constexpr uint32_t kMsgToAdminMode = 220;     // "관리 모드로 변환중입니다."
constexpr uint32_t kMsgToNormalMode = 221;    // "일반 모드로 변환중입니다."
constexpr uint32_t kMsgBusyTitleId = 348;     // "처리중..."
constexpr uint32_t kMsgLoggedInExit = 381;
constexpr uint32_t kMsgExitQuestion = 3811;   // "프로그램을 종료 하시겠습니까?"
constexpr uint32_t kMsgServerTitle = 441;
constexpr uint32_t kMsgServerHasUsers = 445;
constexpr uint32_t kMsgRemoteTitle = 447;     // "원격 연결"
constexpr uint32_t kMsgRemoteDisconnect = 450;
constexpr uint32_t kMsgConnectionLost = 454;  // "보안디스크 서버와의 네트웍 연결이 종료 되었습니다."
constexpr uint32_t kMsgRemovalDone = 501;
constexpr uint32_t kMsgRemovalFailed = 502;

// A remote notice travelling to the main thread.
class RemoteNoticeEvent : public QEvent {
 public:
  // The notice is moved into the event, which the event queue owns and deletes after delivery.
  explicit RemoteNoticeEvent(RemoteNotice notice)
      : QEvent(EventTypeFor(WM_REMOTE_EVENT)), notice_(std::move(notice)) {}
  RemoteNotice& Notice() { return notice_; }

 private:
  RemoteNotice notice_;
};

// Every keyboard and mouse event of the program counts as input for the idle check.
class ProgramInputNoter : public QObject {
 public:
  using QObject::QObject;
  // The event is noted and then passed on, so installing this filter on the application blocks no
  // input.
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::MouseButtonPress:
      case QEvent::MouseMove:
      case QEvent::Wheel:
        NoteProgramInput();
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }
};

// One row of the "all tasks" menu. The id is also the key in actions_, and actionIndex picks the
// flag in the application's actionFlags that enables the item.
struct MenuItem {
  int id;  // 0: separator
  const char* text;
  int actionIndex;  // -1: always enabled
};
constexpr MenuItem kAdminAllTasks[] = {
    {kCmdSafeRemoval, "하드웨어 안전하게 제거(&S)", kActSafeRemoval},
    {kCmdInitialise, "디스크 초기화(&I)...", kActInitialise},
    {0, nullptr, -1},
    {0, nullptr, -1},
    {kCmdExplore, "탐색(&E)", kActExplore},
    {0, nullptr, -1},
    {kCmdLogin, "로그인(&L)...", kActLogin},
    {kCmdLogout, "로그아웃(&O)...", kActLogout},
    {kCmdChangePassword, "비밀번호 변경(&C)...", kActChangePassword},
    {0, nullptr, -1},
    {kCmdFormat, "포맷(&F)...", kActFormat},
    {kCmdNewVolume, "새 볼륨(&N)...", kActNewVolume},
    {kCmdDeleteVolume, "볼륨 삭제(&D)...", kActDeleteVolume},
    {kCmdShrink, "볼륨 축소(&H)...", kActShrink},
    {0, nullptr, -1},
    {kCmdProperties, "등록 정보(&P)", kActProperties},
    {kCmdSecureProperties, "보안 볼륨 등록 정보(&A)", kActSecureProperties},
    {0, nullptr, -1},
    {kCmdPublicAddress, "PC의 공인 IP 주소 가져오기(&I)", -1},
};
// Ids used here must also be in kAdminAllTasks, because RebuildAllTasksMenu forgets the old
// actions by walking that table alone.
constexpr MenuItem kNormalAllTasks[] = {
    {kCmdSafeRemoval, "하드웨어 안전하게 제거(&S)", kActSafeRemoval},
    {kCmdExplore, "탐색(&E)", kActExplore},
    {0, nullptr, -1},
    {kCmdLogin, "로그인(&L)...", kActLogin},
    {kCmdLogout, "로그아웃(&O)...", kActLogout},
    {kCmdChangePassword, "비밀번호 변경(&C)...", kActChangePassword},
    {0, nullptr, -1},
    {kCmdSecureProperties, "보안 볼륨 등록 정보(&A)", kActSecureProperties},
    {0, nullptr, -1},
    {kCmdPublicAddress, "PC의 공인 IP 주소 가져오기(&I)", -1},
};
}  // namespace

// The frame's side of FrameSink: posted events to the frame, texts and flags in the application.
class CMainFrame::FrameSinkImpl : public FrameSink {
 public:
  explicit FrameSinkImpl(CMainFrame* frame) : frame_(frame) {}
  void PostFrameCommand(uint32_t code) override { frame_->PostFrameCommand(code); }
  void SetPendingBalloon(const std::string& text) override { frame_->app_.SetPendingBalloon(text); }
  void SetPendingError(const PendingError& error) override { frame_->app_.SetPendingError(error); }
  // The flags are atomics set at once, on the calling thread. They therefore take effect before
  // commands that the same worker posts afterwards.
  void SetFrameFlag(FrameFlag flag, bool value) override {
    switch (flag) {
      case FrameFlag::DiskWorkBusy: frame_->app_.diskWorkBusy = value; break;
      case FrameFlag::IgnoreDeviceEvents: frame_->app_.ignoreDeviceEvents = value; break;
      case FrameFlag::UpdateRunning: frame_->app_.updateRunning = value; break;
    }
  }
  void SetBusyText(uint32_t textId) override {
    BusyPopup* popup = frame_->app_.busyPopup.load();
    // Without a recorded popup the text is dropped, not kept for a later one.
    if (!popup) return;
    // Texts 206 and 358 have control codes of their own; for other texts the popup reads the id
    // from the second parameter.
    uint64_t control = textId == 206 ? kPopupUpdating : textId == 358 ? kPopupFormatting : kPopupSetText;
    QCoreApplication::postEvent(popup, new WindowMessageEvent(WM_APP_POPUP_CONTROL, control, textId));
  }
  void WaitForBusyPopup() override { WaitForBusyPopupShown(); }
  // Queued before the refresh the worker asks for next, so the rebuild finds it.
  void SelectAfterRefresh(uint32_t disk, uint64_t offset, bool openSecureProperties) override {
    CMainFrame* frame = frame_;
    // The values are captured by copy, since the worker's call has returned by the time this runs
    // on the main thread. With the frame as context, the call is dropped if the frame is destroyed
    // first.
    QMetaObject::invokeMethod(frame, [frame, disk, offset, openSecureProperties] {
      frame->view_->SelectAfterRefresh(disk, offset);
      frame->app_.reopenSecureProperties = openSecureProperties;
    }, Qt::QueuedConnection);
  }

 private:
  CMainFrame* frame_;
};

CMainFrame::CMainFrame(Application& app, FrameServices services)
    : QMainWindow(nullptr), app_(app), services_(std::move(services)), sink_(std::make_unique<FrameSinkImpl>(this)) {
  setWindowTitle(QString::fromUtf8("Kelvara : Vantoria"));
  setWindowIcon(LoadIconResource(128));
  resize(app_.settings.adminMode ? kAdminModeSize : kNormalModeSize);

  auto* client = new QWidget(this);
  client->setObjectName("frameClient");
  setCentralWidget(client);
  view_ = new DiskView(client);
  view_->setObjectName("diskView");
  view_->SetDriver({services_.queryMounts, services_.startDriverServices, services_.dismountDrive});
  toolbar_ = new ToolbarPane(client, [this](int id) {
    // Exit is run directly; the other buttons post their id as a frame command, so a button id
    // works only if HandleFrameCommand knows it.
    if (id == kTbExit) {
      ExitCommand();
    } else {
      PostFrameCommand(static_cast<uint32_t>(id));
    }
  });
  toolbar_->setObjectName("toolbarPane");
  bottom_ = new QWidget(client);
  bottom_->setObjectName("bottomPane");
  bottom_->setAutoFillBackground(true);
  QPalette palette = bottom_->palette();
  palette.setColor(QPalette::Window, QColor(240, 240, 240));
  bottom_->setPalette(palette);
  // The panes take no room until LayoutPanes gives them their geometry.
  toolbar_->resize(0, 0);
  bottom_->resize(0, 0);

  // Timers repeat until stopped, so handlers that want a single shot stop their own timer. An id
  // used with StartTimer or KillTimer must be in this list, since they look it up with at(), which
  // throws for an unknown one.
  for (int id : {kTimerBalloon, kTimerTrayReAdd, kTimerIdle, kTimerDeviceChange, kTimerRefreshPostponed}) {
    auto* timer = new QTimer(this);
    timer->setSingleShot(false);
    connect(timer, &QTimer::timeout, this, [this, id] { OnTimer(id); });
    timers_[id] = timer;
  }
  BuildMenus();
  if (services_.makeRemoteManager) remote_ = services_.makeRemoteManager(this);
  if (services_.makeIdleCheck) idleCheck_ = services_.makeIdleCheck(*sink_);
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { LogoutAllForSessionEnd(); });
}

CMainFrame::~CMainFrame() {
  // The worker uses this frame and its sink, so it has to end before the members go. Destroying a
  // std::thread that is still joinable would also terminate the program.
  if (worker_.joinable()) worker_.join();
  if (remote_) {
    remote_->StopServer();
    remote_->StopClients();
  }
  // The manager was created with a pointer to this frame, so it is destroyed while the frame's
  // other members still exist.
  remote_.reset();
}

FrameSink& CMainFrame::Sink() { return *sink_; }
bool CMainFrame::AdminMode() const { return app_.settings.adminMode != 0; }

void CMainFrame::Create(bool runStartup) {
  qApp->installEventFilter(new ProgramInputNoter(this));
  AddTrayIcon();
  // The present state is the starting point for WatchTrayHost, so a tray that is already there
  // does not count as a new one.
  trayHostSeen_ = QSystemTrayIcon::isSystemTrayAvailable();
  connect(&trayWatch_, &QTimer::timeout, this, &CMainFrame::WatchTrayHost);
  trayWatch_.start(1000);
  ApplyMode();
  if (!runStartup) return;
  // The update check runs on a worker; the popup is modal until it posts 34275.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this] {
    // The thread starts before the popup opens. A text that the start-up sequence sets earlier
    // than that would find no popup and be lost.
    WaitForBusyPopupShown();
    if (services_.startupSequence) {
      services_.startupSequence(*sink_);
    } else {
      // Without a start-up sequence the worker reports the end itself; otherwise nothing would
      // close the modal popup.
      PostFrameCommand(kFrameStartupFinished);
    }
  });
  // This call blocks until the popup closes. Its event loop still delivers posted commands to the
  // frame, which is how StartupFinished gets to run and close it.
  ShowBusyPopup(true, kMsgCheckingUpdate, this, kMsgBusyTitleId);
}

// May be called from any thread, as postEvent queues the event for the frame's own thread. The
// command has not run yet when this returns.
void CMainFrame::PostFrameCommand(uint32_t code) {
  QCoreApplication::postEvent(this, new WindowMessageEvent(WM_APP_FRAME_COMMAND, kFrameCommandTag, code));
}

void CMainFrame::PostRemote(RemoteNotice notice) {
  QCoreApplication::postEvent(this, new RemoteNoticeEvent(std::move(notice)));
}

bool CMainFrame::event(QEvent* event) {
  if (event->type() == EventTypeFor(WM_APP_FRAME_COMMAND)) {
    auto* message = static_cast<WindowMessageEvent*>(event);
    // A message with another tag is swallowed without effect.
    if (message->WParam() == kFrameCommandTag) HandleFrameCommand(static_cast<uint32_t>(message->LParam()));
    return true;
  }
  if (event->type() == EventTypeFor(WM_REMOTE_EVENT)) {
    HandleRemoteNotice(static_cast<RemoteNoticeEvent*>(event)->Notice());
    return true;
  }
  if (event->type() == EventTypeFor(WM_APP_DEVICE_CHANGE)) {
    OnDeviceChange(static_cast<uint32_t>(static_cast<WindowMessageEvent*>(event)->LParam()));
    return true;
  }
  if (event->type() == EventTypeFor(WM_APP_TOOLBAR_REFRESH)) {
    RefreshToolbar();
    return true;
  }
  if (event->type() == QEvent::WindowActivate || event->type() == QEvent::FocusIn) {
    // Keyboard input belongs to the disk view, so it gets the focus whenever the frame is
    // activated.
    if (view_) view_->setFocus();
  }
  return QMainWindow::event(event);
}

void CMainFrame::HandleFrameCommand(uint32_t code) {
  switch (code) {
    // These codes double as keys of the dialog table.
    case 1000: case 1001: case 1003: case 1004: case 1006: case 1007: case kCmdSecureProperties:
    case kCmdChangePassword:
      RunDialog(static_cast<int>(code));
      break;
    case 34274:
      RunDialog(kCmdSecureProperties);
      break;
    case kFrameRefresh: Refresh(); break;
    case 1005: break;
    case 1008: RemoteCommand(); break;
    case 34268: ShowTrayBalloon(Text(kMsgRemovalDone)); break;
    case 34269: ShowTrayBalloon(Text(kMsgRemovalFailed)); break;
    case kFrameCloseBusyPopup: ShowBusyPopup(false, 0, nullptr, 0); break;
    case kFrameShowPendingBalloon: {
      std::string text = app_.TakePendingBalloon();
      // Two commands may be queued for one text; the second finds it taken and shows nothing.
      if (!text.empty()) ShowTrayBalloon(QString::fromStdString(text));
      break;
    }
    case kFrameRefreshFinished: RefreshFinished(); break;
    case kFrameShowPendingError: ShowPendingError(); break;
    case kFrameStartupFinished: StartupFinished(); break;
    case kFrameModeSwitchFinished:
      // The mode flips here, after the popup's delay, and not in SwitchMode, so the window keeps
      // its old layout while the popup is up. The flip has to come before ApplyMode, which reads
      // the setting.
      ShowBusyPopup(false, 0, nullptr, 0);
      showNormal();
      app_.settings.adminMode = app_.settings.adminMode ? 0 : 1;
      ApplyMode();
      break;
    default:
      break;
  }
}

void CMainFrame::RunDialog(int id) {
  auto it = services_.dialogs.find(id);
  // An id without an entry, or with an empty one, does nothing.
  if (it != services_.dialogs.end() && it->second) it->second(this);
}

int CMainFrame::Message(const QString& text, uint32_t captionId, uint32_t type, uint32_t code) {
  QString caption = captionId ? Text(captionId) : QString();
  // A message service replaces the real box and supplies the answer; a caption id of 0 means an
  // empty caption.
  if (services_.message) return services_.message(this, text, caption, type, code);
  return ShowMessage(this, text, caption, type, code);
}

// Starting a running timer restarts it with the new interval, so repeated calls push the tick
// back.
void CMainFrame::StartTimer(int id, int ms) { timers_.at(id)->start(ms); }
void CMainFrame::KillTimer(int id) { timers_.at(id)->stop(); }
const QTimer* CMainFrame::Timer(int id) const {
  auto it = timers_.find(id);
  return it == timers_.end() ? nullptr : it->second;
}

// ---- modes and layout ----

void CMainFrame::ApplyMode() {
  const bool admin = AdminMode();
  const QSize size = admin ? kAdminModeSize : kNormalModeSize;
  // The minimum changes before the size, because resize() does not go below the minimum: leaving
  // the admin mode would otherwise stop at the larger one.
  setMinimumSize(admin ? kAdminModeMinimum : kNormalModeSize);
  resize(size);
  if (QScreen* s = screen()) move(s->availableGeometry().center() - QPoint(size.width() / 2, size.height() / 2));
  ApplyAlwaysOnTop();
  RebuildAllTasksMenu();
  bottom_->setVisible(admin);
  LayoutPanes();
  RefreshToolbar();
  view_->SetAdminMode(admin);
  if (QAction* mode = MenuAction(kCmdAdminMode)) mode->setChecked(admin);
  // The refresh is posted, so it runs after the new layout is complete and the caller has
  // returned.
  PostFrameCommand(kFrameRefresh);
}

void CMainFrame::ApplyAlwaysOnTop() {
  const bool on = app_.settings.alwaysTop != 0;
  // Changing a window flag hides the window in Qt, so it is done just when the state differs, and
  // a visible window is shown again.
  if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) != on) {
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (visible) show();
  }
  if (QAction* top = MenuAction(kCmdAlwaysTop)) top->setChecked(on);
}

void CMainFrame::LayoutPanes() {
  QWidget* client = centralWidget();
  if (!client) return;
  const int w = client->width();
  const int h = client->height();
  const bool admin = AdminMode();
  const int toolbarHeight = ToolbarPane::HeightFor(admin);
  toolbar_->setGeometry(0, 0, w, toolbarHeight);
  if (admin) {
    bottom_->setGeometry(0, h - kBottomPaneHeight, w, kBottomPaneHeight);
    // The view gets what the toolbar and the bottom pane leave. In a very low window that would be
    // negative, so it is held at 0.
    view_->setGeometry(0, toolbarHeight, w, std::max(0, h - toolbarHeight - kBottomPaneHeight));
  } else {
    view_->setGeometry(0, toolbarHeight, w, std::max(0, h - toolbarHeight));
  }
}

void CMainFrame::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  LayoutPanes();
}

void CMainFrame::wheelEvent(QWheelEvent* event) {
  // The wheel goes to the view under the cursor.
  QWidget* target = QApplication::widgetAt(event->globalPosition().toPoint());
  if (target && target != this && view_->isAncestorOf(target)) {
    QApplication::sendEvent(target, event);
    return;
  }
  QMainWindow::wheelEvent(event);
}

void CMainFrame::RefreshToolbar() {
  ToolbarState state;
  state.adminMode = AdminMode();
  std::copy(app_.actionFlags.begin(), app_.actionFlags.end(), state.actionFlags.begin());
  // Without a remote manager both states are false.
  state.serverListening = remote_ && remote_->Listening();
  state.clientConnected = remote_ && remote_->HasClients();
  toolbar_->Layout(state);
}

// ---- menus ----

QAction* CMainFrame::MenuAction(int id) const {
  auto it = actions_.find(id);
  return it == actions_.end() ? nullptr : it->second;
}

void CMainFrame::BuildMenus() {
  auto add = [this](QMenu* menu, int id, const QString& text, bool checkable = false) {
    QAction* action = menu->addAction(text);
    action->setCheckable(checkable);
    action->setData(id);
    // The id is captured by value, because the action fires long after this function has returned.
    connect(action, &QAction::triggered, this, [this, id] { RunMenuCommand(id); });
    actions_[id] = action;
    return action;
  };
  QMenu* file = menuBar()->addMenu(QString::fromUtf8("   파일(&F)   "));
  add(file, kCmdOptions, QString::fromUtf8("설정(&O)..."));
  add(file, kCmdAdminMode, QString::fromUtf8("관리 모드(&M)"), true);
  add(file, kCmdInstall, QString::fromUtf8("내 컴퓨터에 Kelvara 프로그램 설치(&I)..."));
  file->addSeparator();
  add(file, kCmdExit, QString::fromUtf8("종료(&X)"));
  // This menu stays empty here; RebuildAllTasksMenu fills it once the mode is applied.
  allTasks_ = menuBar()->addMenu(QString::fromUtf8("   모든 작업(&A)   "));
  // The action flags change with the selection, so the items are enabled or greyed again each time
  // the menu opens.
  connect(allTasks_, &QMenu::aboutToShow, this, &CMainFrame::UpdateMenuStates);
  QMenu* viewMenu = menuBar()->addMenu(QString::fromUtf8("   보기(&V)   "));
  add(viewMenu, kCmdAlwaysTop, QString::fromUtf8("항상 위에(&T)"), true);
  QMenu* help = menuBar()->addMenu(QString::fromUtf8("   도움말(&H)   "));
  add(help, kCmdAbout, QString::fromUtf8("Kelvara 정보(&A)..."));
}

void CMainFrame::RebuildAllTasksMenu() {
  // clear() deletes the menu's actions, so their pointers leave the map first; MenuAction would
  // otherwise return a dangling one. The admin table covers the items of both modes.
  for (const MenuItem& item : kAdminAllTasks)
    if (item.id) actions_.erase(item.id);
  allTasks_->clear();
  auto build = [this](const MenuItem* items, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const MenuItem& item = items[i];
      if (!item.id) {
        allTasks_->addSeparator();
        continue;
      }
      QAction* action = allTasks_->addAction(QString::fromUtf8(item.text));
      int id = item.id;
      action->setData(id);
      connect(action, &QAction::triggered, this, [this, id] { RunMenuCommand(id); });
      actions_[id] = action;
    }
  };
  if (AdminMode()) {
    build(kAdminAllTasks, std::size(kAdminAllTasks));
  } else {
    build(kNormalAllTasks, std::size(kNormalAllTasks));
  }
  UpdateMenuStates();
}

void CMainFrame::UpdateMenuStates() {
  const MenuItem* items = AdminMode() ? kAdminAllTasks : kNormalAllTasks;
  size_t count = AdminMode() ? std::size(kAdminAllTasks) : std::size(kNormalAllTasks);
  for (size_t i = 0; i < count; ++i) {
    // Separators and items with index -1 are passed over, which leaves the latter enabled.
    if (!items[i].id || items[i].actionIndex < 0) continue;
    if (QAction* action = MenuAction(items[i].id)) action->setEnabled(app_.actionFlags[items[i].actionIndex] != 0);
  }
  if (QAction* top = MenuAction(kCmdAlwaysTop)) top->setChecked(app_.settings.alwaysTop != 0);
  if (QAction* mode = MenuAction(kCmdAdminMode)) mode->setChecked(AdminMode());
}

void CMainFrame::RunMenuCommand(int id) {
  switch (id) {
    case kCmdTrayOpen: OpenFromTray(); break;
    case kCmdTrayExit:
    case kCmdExit: ExitCommand(); break;
    // The following cases translate menu ids into frame codes and post them, so the dialog opens
    // from the event loop after the menu's handler has returned.
    case kCmdOptions: PostFrameCommand(1006); break;
    case kCmdLogin: PostFrameCommand(1003); break;
    case kCmdLogout: PostFrameCommand(1004); break;
    case kCmdNewVolume: PostFrameCommand(1000); break;
    case kCmdDeleteVolume: PostFrameCommand(1001); break;
    case kCmdSecureProperties: PostFrameCommand(kCmdSecureProperties); break;
    case kCmdChangePassword: PostFrameCommand(kCmdChangePassword); break;
    case kCmdAdminMode: SwitchMode(); break;
    case kCmdAlwaysTop: {
      app_.settings.alwaysTop = app_.settings.alwaysTop ? 0 : 1;
      RegistryStore store;
      if (app_.settings.alwaysTop) {
        // On is stored as 1 and off by removing the value, so a missing value stands for off.
        store.WriteDword(setting::kAlwaysTop, 1);
      } else {
        store.DeleteSetting(setting::kAlwaysTop);
      }
      ApplyAlwaysOnTop();
      break;
    }
    default:
      // The disk commands, installation, the public address and the about box are drawn by the
      // windows of their own.
      RunDialog(id);
      break;
  }
}

// ---- mode switch ----

void CMainFrame::SwitchMode() {
  // Read before the worker starts: the setting still holds the mode being left, which selects the
  // popup's text.
  const bool leavingAdmin = AdminMode();
  // Assigning to a std::thread that is still joinable terminates the program, so the former worker
  // is joined, which blocks the window until it is done.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // This worker need not wait for the popup: the main thread takes the command in the popup's
    // own loop, when the popup is already recorded.
    PostFrameCommand(kFrameModeSwitchFinished);
  });
  ShowBusyPopup(true, leavingAdmin ? kMsgToNormalMode : kMsgToAdminMode, this, kMsgBusyTitleId);
}

// ---- start-up and refresh ----

void CMainFrame::StartupFinished() {
  if (app_.updateRunning) {
    ShowBusyPopup(false, 0, nullptr, 0);
    // The flag must be set before the close is handled, or closeEvent would hide the window to the
    // tray. Queuing the close lets the popup, whose message was posted earlier, end first.
    app_.exiting = true;
    QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
    return;
  }
  PostFrameCommand(kFrameRefresh);
  ShowBusyPopup(false, 0, nullptr, 0);
  // Idle checking starts here, so the start-up itself cannot trigger it.
  StartTimer(kTimerIdle, static_cast<int>(kIdleTimerPeriodMs));
  if (remote_) {
    remote_->LoadSettings();
    // The toolbar shows whether the server listens, so it is laid out again if the server did
    // start.
    if (RemoteManager::AutoStartWanted() && remote_->Start() == ERROR_SUCCESS) RefreshToolbar();
  }
}

void CMainFrame::Refresh() {
  // A device check still waiting is covered by this refresh.
  KillTimer(kTimerDeviceChange);
  if (refreshRunning_) {
    // A refresh is under way, so this request is tried again in a second. Further requests restart
    // the same timer and end up as one.
    StartTimer(kTimerRefreshPostponed, 1000);
    return;
  }
  refreshRunning_ = true;
  // The mask is taken before the rebuild, so a drive that appears during it still differs from the
  // stored mask at the next device check.
  if (services_.logicalDrives) app_.lastDriveMask = services_.logicalDrives();
  view_->Rebuild();
  if (remote_ && remote_->Listening()) remote_->AnnounceVolumesChanged();
  KillTimer(kTimerDeviceChange);
  // refreshRunning_ stays set past this point; EndRefresh or the postponed timer clears it.
  PostFrameCommand(kFrameRefreshFinished);
}

void CMainFrame::RefreshFinished() {
  view_->RepaintPanels();
  RefreshToolbar();
  if (app_.HasPendingError()) {
    PostFrameCommand(kFrameShowPendingError);
    // The error goes first, and ShowPendingError then asks for the remote listing itself, so both
    // ways lead to one request. A wish to reopen the secure properties stays set for the next
    // refresh.
    return;
  }
  if (app_.reopenSecureProperties) {
    // Cleared before the dialog runs, so a refresh that happens while it is open does not open it
    // again.
    app_.reopenSecureProperties = false;
    RunDialog(kCmdSecureProperties);
  }
  PostRemote(RemoteNotice{WM_REMOTE_EVENT, kRemoteListRequest, nullptr, {}});
}

void CMainFrame::EndRefresh() {
  // A running timer means that a refresh was asked for meanwhile. It is posted now instead of
  // waiting out the second.
  const bool asked = timers_.at(kTimerRefreshPostponed)->isActive();
  KillTimer(kTimerRefreshPostponed);
  refreshRunning_ = false;
  if (asked) PostFrameCommand(kFrameRefresh);
  if (connectionLost_) {
    // Cleared before the box, whose event loop may bring another refresh to its end; the loss
    // would then be reported twice.
    connectionLost_ = false;
    Message(Text(kMsgConnectionLost), kMsgRemoteTitle, MB_OK | MB_ICONINFORMATION);
  }
}

std::vector<RemoteClientConnection*> CMainFrame::RemoteClients() const {
  std::vector<RemoteClientConnection*> clients;
  if (!remote_) return clients;
  for (const auto& [address, port] : clientPeers_)
    if (RemoteClientConnection* c = remote_->FindClient(address, port)) clients.push_back(c);
  return clients;
}

void CMainFrame::ShowPendingError() {
  // Taken before the box is shown, so the box's event loop cannot show the same error again.
  PendingError error = app_.TakePendingError();
  if (!error.text.empty()) {
    QString caption = QString::fromStdString(error.caption);
    QString text = QString::fromStdString(error.text);
    if (services_.message) {
      services_.message(this, text, caption, error.boxType, error.errorCode);
    } else {
      ShowMessage(this, text, caption, error.boxType, error.errorCode);
    }
  }
  PostRemote(RemoteNotice{WM_REMOTE_EVENT, kRemoteListRequest, nullptr, {}});
}

// ---- timers and device changes ----

void CMainFrame::OnTimer(int id) {
  switch (id) {
    case kTimerBalloon:
      KillTimer(kTimerBalloon);
      lastBalloon_.clear();
      break;
    case kTimerTrayReAdd:
      KillTimer(kTimerTrayReAdd);
      // Without a tray the icon is hidden and then added anew; the check is repeated every 3
      // seconds until a tray exists.
      if (tray_ && !QSystemTrayIcon::isSystemTrayAvailable()) tray_->hide();
      AddTrayIcon();
      if (!QSystemTrayIcon::isSystemTrayAvailable()) StartTimer(kTimerTrayReAdd, 3000);
      break;
    case kTimerIdle:
      if (idleCheck_)
        idleCheck_->OnTimer([this] { KillTimer(kTimerIdle); },
                            [this](uint32_t ms) { StartTimer(kTimerIdle, static_cast<int>(ms)); });
      break;
    case kTimerDeviceChange: {
      KillTimer(kTimerDeviceChange);
      uint32_t mask = services_.logicalDrives ? services_.logicalDrives() : 0;
      // If neither the drive letters nor the disks differ from the last refresh, the event needs
      // no rebuild.
      if (mask == app_.lastDriveMask && !view_->DiskSetChanged()) break;
      if (app_.diskWorkBusy) {
        // A worker is changing a disk, so the map is left alone and the check repeated in 1.5
        // seconds.
        StartTimer(kTimerDeviceChange, 1500);
      } else {
        app_.deviceRefresh = true;
        PostFrameCommand(kFrameRefresh);
      }
      break;
    }
    case kTimerRefreshPostponed:
      KillTimer(kTimerRefreshPostponed);
      // The flag is cleared even if EndRefresh has not come, so a refresh that does not finish
      // cannot block later ones for good.
      refreshRunning_ = false;
      PostFrameCommand(kFrameRefresh);
      break;
    default:
      break;
  }
}

void CMainFrame::OnDeviceChange(uint32_t event) {
  // Events that arrive while the flag is set are dropped, not saved for later.
  if (app_.ignoreDeviceEvents) return;
  if (event == 0x8000 || event == 0x8004) {
    // The check waits for a quiet moment. Each such event restarts the timer, so a burst leads to
    // one check, and the last event sets the delay: 0x8000 followed by 0x0007 means 1.5 seconds
    // after the second.
    StartTimer(kTimerDeviceChange, 700);
  } else if (event == 0x0007) {
    StartTimer(kTimerDeviceChange, 1500);
  }
}

// ---- tray ----

void CMainFrame::AddTrayIcon() {
  // The icon object is made once; later calls show it and set its picture again.
  if (!tray_) {
    tray_ = new QSystemTrayIcon(LoadIconResource(128), this);
    tray_->setToolTip(QString("%1\nBuild Number %2").arg(Text(kMsgProgramTitle)).arg(kBuildNumberValue));
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::DoubleClick) {
        OpenFromTray();
      } else if (reason == QSystemTrayIcon::Context) {
        // On Windows a tray menu does not close on a click elsewhere unless its program is in the
        // foreground, so the frame is activated first.
        activateWindow();
        TrayMenu()->popup(QCursor::pos());
      }
    });
  }
  tray_->show();
  tray_->setIcon(LoadIconResource(128));
}

bool CMainFrame::TrayDocked() const {
  // The icon may count as visible with no tray to hold it, so both are asked.
  return tray_ && tray_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void CMainFrame::WatchTrayHost() {
  // A tray host that starts (again) is what "TaskbarCreated" tells: the icon is added anew after
  // 5 seconds, then every 3 seconds until it sticks. (Qt embeds a shown icon into a new host by
  // itself as a rule; the re-add makes sure of it without taking the icon away meanwhile.)
  const bool available = QSystemTrayIcon::isSystemTrayAvailable();
  // Just the change from absent to present starts the timer, not each second in which a tray
  // exists.
  if (available && !trayHostSeen_) StartTimer(kTimerTrayReAdd, 5000);
  trayHostSeen_ = available;
}

QMenu* CMainFrame::TrayMenu() {
  // Built at the first right click and reused afterwards.
  if (!trayMenu_) {
    trayMenu_ = new QMenu(this);
    trayMenu_->setObjectName("trayMenu");
    QAction* open = trayMenu_->addAction(QString("%1 %2").arg(Text(kMsgProgramTitle), Text(kMsgTrayOpen)));
    open->setData(kCmdTrayOpen);
    connect(open, &QAction::triggered, this, [this] { RunMenuCommand(kCmdTrayOpen); });
    trayMenu_->setDefaultAction(open);
    trayMenu_->addSeparator();
    QAction* exit = trayMenu_->addAction(Text(kMsgTrayExit));
    exit->setData(kCmdTrayExit);
    connect(exit, &QAction::triggered, this, [this] { RunMenuCommand(kCmdTrayExit); });
  }
  return trayMenu_;
}

void CMainFrame::OpenFromTray() {
  show();
  // closeEvent minimises the window before hiding it, so show() alone would bring it back
  // minimised.
  showNormal();
  raise();
  activateWindow();
}

void CMainFrame::ShowTrayBalloon(const QString& text) {
  lastBalloon_ = text;
  if (tray_ && tray_->isVisible()) tray_->showMessage(Text(kMsgProgramTitle), text, QSystemTrayIcon::Information, 5000);
  // The timer clears lastBalloon_ after the same 5 seconds, and a newer balloon starts that time
  // again.
  StartTimer(kTimerBalloon, 5000);
}

// ---- remote ----

void CMainFrame::RemoteCommand() {
  if (!remote_) return;
  // The command is a switch: with clients connected it offers to disconnect them, otherwise it
  // opens the connect dialog.
  if (remote_->HasClients()) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    int answer = Message(Text(kMsgRemoteDisconnect), kMsgRemoteTitle, MB_YESNO | MB_ICONQUESTION);
    QApplication::restoreOverrideCursor();
    if (answer != IDYES) return;
    remote_->StopClients();
    if (services_.sleep) {
      // The wait holds up the main thread for a second between stopping the clients and the
      // refresh; the service can replace it.
      services_.sleep(1000);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    PostFrameCommand(kFrameRefresh);
    RefreshToolbar();
    return;
  }
  if (!services_.connectDialog) return;
  std::unique_ptr<RemoteClientConnection> connection = services_.connectDialog(this, this);
  if (connection) {
    // The address is read before the connection is moved to the manager. Connecting to the same
    // peer again adds no second entry, so RemoteClients does not list it twice.
    std::pair<std::string, uint32_t> peer(connection->PeerAddressText(), connection->PeerPort());
    if (std::find(clientPeers_.begin(), clientPeers_.end(), peer) == clientPeers_.end()) clientPeers_.push_back(peer);
    remote_->AddClient(std::move(connection));
    RefreshToolbar();
  }
}

void CMainFrame::HandleRemoteNotice(const RemoteNotice& notice) {
  // A frame command may also travel as a notice and is handled like a posted one.
  if (notice.message == WM_APP_FRAME_COMMAND) {
    HandleFrameCommand(notice.code);
    return;
  }
  if (notice.code == kRemoteListRequest || notice.code == kRemoteDiskArrived || notice.code == kRemoteListDone) {
    view_->OnRemoteListing(notice.code, notice.buffer);
    return;
  }
  if (!remote_ || !notice.connection) return;
  auto* client = dynamic_cast<RemoteClientConnection*>(notice.connection);
  // Notices from connections of another kind, such as those the server accepted, end here.
  if (!client) return;
  if (notice.code == kConnectionFailed) {
    uint32_t caption = 0;
    // The reason is read from the client before RemoveClient below, after which the pointer must
    // not be used. A message id of 0 shows no box.
    uint32_t message = ClientFailureMessage(*client, &caption);
    if (message) Message(Text(message), caption, MB_OK | MB_ICONERROR);
  }
  if (notice.code == kConnectionFailed || notice.code == kConnectionClosed) {
    remote_->RemoveClient(client);
    RefreshToolbar();
    // Its remote disks leave the map at the next refresh, which reports the loss.
    if (notice.code == kConnectionClosed && !app_.exiting) {
      // Just a note for EndRefresh, which shows the message. While the program exits, closed
      // connections are expected and not reported.
      connectionLost_ = true;
      PostFrameCommand(kFrameRefresh);
    }
  }
}

// ---- exit ----

void CMainFrame::ExitCommand() {
  if (remote_ && remote_->AcceptedCount() > 0) {
    if (Message(Text(kMsgServerHasUsers), kMsgServerTitle, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
  }
  // Set before the clients are stopped: their closing notices may arrive while a question below is
  // open, and would otherwise be reported as a lost connection.
  app_.exiting = true;
  if (remote_) {
    remote_->StopServer();
    remote_->StopClients();
    RefreshToolbar();
  }
  driver::MountTable table{};
  // Without the query service the result is an error, which leads to the plain exit question.
  int32_t result = services_.queryMounts ? services_.queryMounts(&table) : driver::kResultNoDevice;
  // The table counts only after a result of 0; a mask other than 0 means that volumes are still
  // mounted.
  if (result == 0 && table.mask != 0) {
    if (Message(Text(kMsgLoggedInExit), kMsgLogout, MB_YESNO | MB_ICONQUESTION) == IDYES) {
      hide();
      // The window is hidden first, then the mounted volumes are dismounted, and the close is
      // queued last, so it is handled after the dismount call returns.
      if (services_.dismountAll) services_.dismountAll(table.mask);
      QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
    } else {
      // Taken back on No, or the next click on the close box would end the program instead of
      // hiding the window.
      app_.exiting = false;
    }
    return;
  }
  if (Message(Text(kMsgExitQuestion), kMsgConfirm, MB_YESNO | MB_ICONQUESTION) == IDYES) {
    QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
  } else {
    app_.exiting = false;
  }
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  if (!app_.exiting) {
    // The close box only hides the window to the tray.
    event->ignore();
    showMinimized();
    hide();
    if (firstHide_) {
      firstHide_ = false;
      ShowTrayBalloon(QString::fromUtf8(kFirstHideBalloon));
    }
    return;
  }
  // A further close event finds the cleanup done and is just accepted.
  if (closing_) {
    event->accept();
    return;
  }
  closing_ = true;
  if (remote_) remote_->StopServer();
  view_->ReleaseData();
  trayWatch_.stop();
  if (tray_) tray_->hide();
  // During an update the program's path is left in place.
  if (!app_.updateRunning && services_.deleteAppPath) services_.deleteAppPath();
  event->accept();
  // The end is asked for explicitly and queued, so it comes after this event has been handled.
  QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection);
}

void CMainFrame::LogoutAllForSessionEnd() {
  // The session is ending, so no question is asked; the mask has all 32 bits set, and no mount
  // table is read first.
  if (services_.dismountAll) services_.dismountAll(0xFFFFFFFF);
}

}  // namespace kelvara
