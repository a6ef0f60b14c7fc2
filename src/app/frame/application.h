// The application object: what every window and worker of the program shares. The settings
// cache, the single-instance mutex, the icons and skin pictures, the shrink library's table, the
// action flags of the selection, the flags and pending texts that workers leave for the main
// window, the busy popup being shown, and the disk-map and refresh locks.
#pragma once
#include <QIcon>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "disk/classification.h"
#include "platform/frame_sink.h"
#include "platform/named_mutex.h"
#include "platform/registry_store.h"
#include "shrink/shrink_ops.h"

namespace kelvara {

class BusyPopup;

// The frame's names of the twelve action flags (the classification's ActionIndex).
enum FrameActionIndex : int {
  kActNewVolume = kActionNewVolume, kActDeleteVolume = kActionDeleteVolume, kActShrink = kActionShrinkVolume,
  kActLogin = kActionLogin, kActLogout = kActionLogout, kActChangePassword = kActionChangePassword,
  kActExplore = kActionExplore, kActFormat = kActionFormat, kActProperties = kActionProperties,
  kActSecureProperties = kActionSecureProperties, kActInitialise = kActionInitialiseDisk,
  kActSafeRemoval = kActionSafeRemoval
};

class Application {
 public:
  // Reads the cached settings from the registry.
  Application();
  ~Application();
  static Application* Instance();

  CachedSettings settings;
  std::unique_ptr<NamedMutex> instanceMutex;
  void* shrinkModule = nullptr;
  ShrinkOps shrinkOps{};  // the shrink library's table (filled by its export; null while it is missing)
  // Icons 148, 168, 221, 196.
  std::array<QIcon, 4> icons;

  std::array<uint8_t, kActionCount> actionFlags{};
  uint32_t lastDriveMask = 0;
  std::atomic<bool> ignoreDeviceEvents{false};
  std::atomic<bool> diskWorkBusy{false};
  std::atomic<bool> exiting{false};
  std::atomic<bool> updateRunning{false};
  std::atomic<bool> deviceRefresh{false};
  bool reopenSecureProperties = false;

  // Pending texts, written by workers and taken by the main window.
  void SetPendingBalloon(const std::string& text);
  std::string TakePendingBalloon();
  void SetPendingError(const PendingError& error);
  bool HasPendingError();
  PendingError TakePendingError();

  std::atomic<BusyPopup*> busyPopup{nullptr};
  std::mutex diskMapLock;
  std::mutex refreshLock;

  // Loads the icons and the skin pictures (after the deployment and the driver check).
  void LoadIconsAndSkins();

 private:
  std::mutex textLock_;
  std::string pendingBalloon_;
  PendingError pendingError_;
};

}  // namespace kelvara
