// The end of the user's session on Linux: before the machine shuts down (or the session ends),
// every secure volume is logged out. logind announces a shutdown with PrepareForShutdown to the
// holders of a delay inhibitor lock; this watch holds one while the program runs, logs the
// volumes out when the shutdown starts and then lets the lock go. Where no logind is reachable
// (no system bus, a container) the watch simply holds nothing.
#pragma once
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <functional>

namespace kelvara {

class ShutdownWatch : public QObject {
  Q_OBJECT
 public:
  // bus: the system bus in the program; onShutdown runs on the main thread before the lock goes.
  ShutdownWatch(const QDBusConnection& bus, std::function<void()> onShutdown, QObject* parent = nullptr);
  ~ShutdownWatch() override;
  // A delay lock is held (it arrives a moment after construction).
  bool Holding() const { return lock_.isValid(); }

 private slots:
  void PrepareForShutdown(bool starting);

 private:
  void TakeLock();

  QDBusConnection bus_;
  std::function<void()> onShutdown_;
  QDBusUnixFileDescriptor lock_;
};

}  // namespace kelvara
