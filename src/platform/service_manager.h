// The service control manager of the emulated machine. A service is a key under
// SYSTEM\CurrentControlSet\Services\<name> in the hive (Type, Start, ErrorControl, ImagePath,
// DisplayName), exactly where Windows keeps it, so the settings the program writes there (the
// driver's Start value) mean what they mean on Windows. Starting a service spawns its ImagePath
// (relative to the system root, C:\Windows) as a daemon of its own session and waits until the
// device socket of the same name answers, as StartService returns only once a driver's entry
// point has created its device. The state (pending, running) is kept in a small state file in
// the run folder and checked against the process, so a daemon that died is seen as stopped.
// Stop sends SIGTERM and reports the pending state while the daemon winds down; deleting a
// running service only marks it, and the key goes when it stops — with the error codes
// Windows gives (1056, 1060, 1062, 1072, 1073).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/machine_root.h"
#include "platform/win_error.h"

namespace kelvara {

class RegistryHive;

inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// Service types, start types and error controls as the service key stores them.
inline constexpr uint32_t kServiceKernelDriver = 1;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceErrorNormal = 1;

// Current states as QueryServiceStatus reports them.
enum ServiceState : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

struct ServiceConfig {
  std::string name;
  std::string displayName;
  uint32_t type = kServiceKernelDriver;
  uint32_t startType = kServiceDemandStart;
  uint32_t errorControl = kServiceErrorNormal;
  // Relative to the system root with backslashes, e.g. "System32\drivers\NorvaultNI.sys".
  std::string imagePath;
};

struct ServiceStatus {
  uint32_t state = kServiceStopped;
  pid_t pid = 0;
};

class ServiceManager {
 public:
  // Error codes of the service calls that the platform header does not carry.
  static constexpr WinError kErrorRequestTimeout = 1053;  // ERROR_SERVICE_REQUEST_TIMEOUT
  static constexpr WinError kErrorProcessAborted = 1067;  // ERROR_PROCESS_ABORTED
  // How long Start waits for the device socket, and Stop for the daemon to end.
  static constexpr uint32_t kStartTimeoutMs = 10000;
  static constexpr uint32_t kStopWaitMs = 2000;

  explicit ServiceManager(MachineRoot root = MachineRoot::Current());

  // CreateService. ERROR_SERVICE_EXISTS when the key exists, ERROR_SERVICE_MARKED_FOR_DELETE
  // when it exists and is marked, ERROR_INVALID_NAME for an empty name or one with a slash or
  // backslash.
  WinError Create(const ServiceConfig& config);
  // OpenService: the key exists (marked or not).
  bool Exists(std::string_view name);
  WinError QueryConfig(std::string_view name, ServiceConfig* config);
  // StartService. ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_ALREADY_RUNNING (also while a
  // start or stop is pending), ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_FILE_NOT_FOUND /
  // ERROR_PATH_NOT_FOUND when the image is missing or leaves the system root,
  // kErrorProcessAborted when the daemon ends before its socket answers, kErrorRequestTimeout
  // when the socket does not answer in time (the daemon is then killed).
  WinError Start(std::string_view name);
  // QueryServiceStatus. ERROR_SERVICE_DOES_NOT_EXIST for no key. A daemon found dead is reported
  // stopped, and a marked service is deleted then. What a stopped driver left behind (a killed
  // one: its letters, their mounts and helpers, its device socket) is cleaned up.
  WinError QueryStatus(std::string_view name, ServiceStatus* status);
  // ControlService(SERVICE_CONTROL_STOP): SIGTERM, then up to kStopWaitMs for the daemon to end;
  // the status after that (stopped, or stop-pending). ERROR_SERVICE_NOT_ACTIVE when it is not
  // running.
  WinError Stop(std::string_view name, ServiceStatus* status);
  // DeleteService: removes the key of a stopped service; a running one is marked and removed
  // when it stops. ERROR_SERVICE_MARKED_FOR_DELETE when it is already marked.
  WinError Delete(std::string_view name);

  // The image file a service key names, inside the system root; empty when the path leaves it.
  std::filesystem::path ImageFile(std::string_view imagePath) const;

 private:
  std::filesystem::path StateFile(std::string_view name) const;
  std::filesystem::path LockFile(std::string_view name) const;
  WinError StatusLocked(std::string_view name, ServiceStatus* status);
  // Outside the service's lock, as it takes the mount manager's.
  void CleanUpAfterDriver(std::string_view name);
  // Under the service's lock: its status, hive and key, when the service exists and is not
  // marked for delete (ERROR_SERVICE_DOES_NOT_EXIST / ERROR_SERVICE_MARKED_FOR_DELETE otherwise).
  WinError OpenLiveLocked(std::string_view name, ServiceStatus* status, std::shared_ptr<RegistryHive>* hive,
                          std::string* key);
  void WriteState(std::string_view name, uint32_t state, pid_t pid);
  WinError DeleteLocked(std::string_view name);

  MachineRoot root_;
};

}  // namespace kelvara
