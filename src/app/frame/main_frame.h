// CMainFrame: the program's only top-level window. It hosts the toolbar pane, the disk view and,
// in admin mode, the bottom pane; owns the tray icon, the main menu and the timers 1000-1004; and
// handles WM_APP_FRAME_COMMAND, through which every worker and window asks the user interface to
// do something. Closing it hides it to the tray; the exit command ends the program.
#pragma once
#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "app/frame/toolbar_pane.h"
#include "driverctl/driver_protocol.h"
#include "platform/frame_sink.h"
#include "remote/remote_client.h"
#include "remote/remote_connection.h"

class QMenu;
class QAction;

namespace kelvara {

class Application;
class DiskView;
class RemoteManager;
class IdleLogoutCheck;

// Sizes of the two modes.
inline constexpr QSize kAdminModeSize(900, 700);
inline constexpr QSize kAdminModeMinimum(700, 500);
inline constexpr QSize kNormalModeSize(460, 345);
inline constexpr int kBottomPaneHeight = 22;
inline constexpr int kBuildNumberValue = 2020050302;
inline constexpr char kFirstHideBalloon[] = "Ver. 2020.05.03";

// Timer ids of the frame.
enum FrameTimer : int {
  kTimerBalloon = 1000, kTimerTrayReAdd = 1001, kTimerIdle = 1002, kTimerDeviceChange = 1003,
  kTimerRefreshPostponed = 1004
};

// Menu command ids.
enum FrameMenuCommand : int {
  kCmdTrayOpen = 32779, kCmdTrayExit = 32780, kCmdExit = 32784, kCmdAlwaysTop = 32786, kCmdSafeRemoval = 32787,
  kCmdOptions = 32788, kCmdInitialise = 32789, kCmdExplore = 32790, kCmdLogin = 32791, kCmdLogout = 32792,
  kCmdFormat = 32793, kCmdNewVolume = 32794, kCmdDeleteVolume = 32795, kCmdProperties = 32796,
  kCmdSecureProperties = 32797, kCmdShrink = 32799, kCmdChangePassword = 32801, kCmdAdminMode = 32802,
  kCmdInstall = 32809, kCmdPublicAddress = 32810, kCmdAbout = 32811
};

// What the frame asks of the rest of the program. Every member may be empty (nothing happens),
// so tests give the frame only what they watch.
struct FrameServices {
  // The driver: the merged mount table (0, or 156 when the driver is not ready) and the
  // dismount of every letter in a mask.
  std::function<int32_t(driver::MountTable*)> queryMounts;
  std::function<int32_t(uint32_t letterMask)> dismountAll;
  // The disk view's side of the driver: start the services, dismount one letter.
  std::function<int32_t()> startDriverServices;
  std::function<int32_t(char letter)> dismountDrive;
  // GetLogicalDrives.
  std::function<uint32_t()> logicalDrives;
  // The start-up sequence of the worker thread (update check, then code 34275).
  std::function<void(FrameSink&)> startupSequence;
  // The remote manager, made with the frame as its window; empty: no remote parts.
  std::function<std::unique_ptr<RemoteManager>(RemoteWindow*)> makeRemoteManager;
  // The idle check of timer 1002, made with the frame's sink.
  std::function<std::unique_ptr<IdleLogoutCheck>(FrameSink&)> makeIdleCheck;
  // The windows other parts draw (dialogs), by frame command or menu command id.
  std::map<int, std::function<void(QWidget* frame)>> dialogs;
  // The connect dialog of "원격 연결"; it returns the connection it made, or null.
  std::function<std::unique_ptr<RemoteClientConnection>(QWidget* frame, RemoteWindow* window)> connectDialog;
  // Waits between the remote disconnect and its refresh (1000 ms).
  std::function<void(uint32_t ms)> sleep;
  // Message boxes (the skinned ShowMessage unless a test answers).
  std::function<int(QWidget* owner, const QString& text, const QString& caption, uint32_t type, uint32_t code)> message;
  // Deletes AppPath when the window is destroyed (unless an update is being installed).
  std::function<void()> deleteAppPath;
};

class CMainFrame : public QMainWindow, public RemoteWindow {
  Q_OBJECT
 public:
  CMainFrame(Application& app, FrameServices services);
  ~CMainFrame() override;

  // Creation steps after construction: the tray icon, the view, the mode, always-on-top, and the
  // start-up worker behind the busy popup (runStartup false: tests drive code 34275 themselves).
  void Create(bool runStartup = true);

  // WM_APP_FRAME_COMMAND with the tag; posted, never handled synchronously.
  void PostFrameCommand(uint32_t code);
  // Handles one frame command at once (what the posted event does on arrival).
  void HandleFrameCommand(uint32_t code);
  void RunMenuCommand(int id);
  // The exit command of the menu, the tray and the toolbar.
  void ExitCommand();
  // Expiry of one of the frame's timers.
  void OnTimer(int id);
  // WM_DEVICECHANGE.
  void OnDeviceChange(uint32_t event);
  // The balloon with title message 7; timer 1000 clears it.
  void ShowTrayBalloon(const QString& text);
  // Logs out every volume (session end).
  void LogoutAllForSessionEnd();
  // The end of a refresh, after the remote listing that follows the rebuild: a refresh asked for
  // meanwhile runs now, and a lost connection to a server is reported (message 454).
  void EndRefresh();
  // The client connections this frame made that are still in the remote manager's list.
  std::vector<RemoteClientConnection*> RemoteClients() const;

  // RemoteWindow: notices of the remote connections, from their threads.
  void PostRemote(RemoteNotice notice) override;

  FrameSink& Sink();
  Application& App() { return app_; }
  bool AdminMode() const;
  ToolbarPane* Toolbar() const { return toolbar_; }
  QWidget* BottomPane() const { return bottom_; }
  DiskView* View() const { return view_; }
  RemoteManager* Remote() const { return remote_.get(); }
  QSystemTrayIcon* Tray() const { return tray_; }
  QMenu* AllTasksMenu() const { return allTasks_; }
  QMenu* TrayMenu();
  const QTimer* Timer(int id) const;
  bool RefreshRunning() const { return refreshRunning_; }
  bool FirstHide() const { return firstHide_; }
  const QString& LastBalloonText() const { return lastBalloon_; }
  QAction* MenuAction(int id) const;
  // The tray icon is docked (added and the host shows it).
  bool TrayDocked() const;

 public slots:
  void RefreshToolbar();

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  class FrameSinkImpl;
  void ApplyMode();
  void ApplyAlwaysOnTop();
  void LayoutPanes();
  void BuildMenus();
  void RebuildAllTasksMenu();
  void UpdateMenuStates();
  void StartTimer(int id, int ms);
  void KillTimer(int id);
  void AddTrayIcon();
  void WatchTrayHost();
  void OpenFromTray();
  void StartupFinished();
  void SwitchMode();
  void Refresh();
  void RefreshFinished();
  void ShowPendingError();
  void RemoteCommand();
  void HandleRemoteNotice(const RemoteNotice& notice);
  int Message(const QString& text, uint32_t captionId, uint32_t type, uint32_t code = 0);
  void RunDialog(int id);

  Application& app_;
  FrameServices services_;
  std::unique_ptr<FrameSinkImpl> sink_;
  DiskView* view_ = nullptr;
  ToolbarPane* toolbar_ = nullptr;
  QWidget* bottom_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QMenu* allTasks_ = nullptr;
  std::map<int, QAction*> actions_;
  std::map<int, QTimer*> timers_;
  QTimer trayWatch_;
  bool trayHostSeen_ = false;
  std::unique_ptr<RemoteManager> remote_;
  std::unique_ptr<IdleLogoutCheck> idleCheck_;
  std::thread worker_;
  bool firstHide_ = true;
  bool refreshRunning_ = false;
  bool connectionLost_ = false;
  // Peer address and port of each client connection made by the remote command.
  std::vector<std::pair<std::string, uint32_t>> clientPeers_;
  bool closing_ = false;
  QString lastBalloon_;
};

}  // namespace kelvara
