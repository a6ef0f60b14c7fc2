// The service control manager: service keys in the hive, daemons spawned from ImagePath, state
// files checked against the process they name.
#include "platform/service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/device_socket.h"
#include "platform/mount_manager.h"
#include "platform/process.h"
#include "platform/registry_hive.h"

namespace kelvara {

namespace {

constexpr const char* kDeleteFlag = "DeleteFlag";

std::string ServiceKey(std::string_view name) { return std::string(kServicesKey) + "\\" + std::string(name); }

// The name becomes one part of a registry key and the stem of the state and lock file names. A
// separator in it would address another key or folder, so such names are refused before a path is
// built from them.
bool ValidServiceName(std::string_view name) {
  return !name.empty() && name.size() <= 256 && name.find_first_of("/\\") == std::string_view::npos &&
         name != "." && name != "..";
}

std::shared_ptr<RegistryHive> OpenHive(const MachineRoot& root) {
  std::unique_ptr<RegistryHive> hive;
  if (RegistryHive::Open(root.RegistryFile(), &hive) != ERROR_SUCCESS) return nullptr;
  return std::shared_ptr<RegistryHive>(std::move(hive));
}

WinError SetDword(RegistryHive& hive, const std::string& key, const char* name, uint32_t value) {
  return hive.SetValue(RegRoot::LocalMachine, key, name, REG_DWORD, &value, sizeof value);
}

WinError SetString(RegistryHive& hive, const std::string& key, const char* name, uint32_t type,
                   const std::string& value) {
  // The size counts the terminating NUL, which is stored with the text; QueryString strips it
  // again.
  return hive.SetValue(RegRoot::LocalMachine, key, name, type, value.c_str(), value.size() + 1);
}

// Puts the value together from its low byte up, so 20 4E 00 00 (hex) gives 0x4E20, or 20000. On
// failure *value stays untouched, which lets callers preset a default.
bool QueryDword(RegistryHive& hive, const std::string& key, const char* name, uint32_t* value) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (hive.QueryValue(RegRoot::LocalMachine, key, name, &type, &data) != ERROR_SUCCESS || data.size() < 4) return false;
  *value = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  return true;
}

// A missing value and an empty one both come back as an empty string.
std::string QueryString(RegistryHive& hive, const std::string& key, const char* name) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (hive.QueryValue(RegRoot::LocalMachine, key, name, &type, &data) != ERROR_SUCCESS) return {};
  std::string text(data.begin(), data.end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

bool MarkedForDelete(RegistryHive& hive, const std::string& key) {
  uint32_t flag = 0;
  return QueryDword(hive, key, kDeleteFlag, &flag) && flag != 0;
}

WinError DeleteTree(RegistryHive& hive, const std::string& key) {
  std::string child;
  // Index 0 is asked for each time because a deleted child makes the next one move up. That works
  // only while every deletion succeeds, so the first error has to end the loop; otherwise the same
  // child would come up forever.
  while (hive.EnumKey(RegRoot::LocalMachine, key, 0, &child) == ERROR_SUCCESS) {
    WinError err = DeleteTree(hive, key + "\\" + child);
    if (err != ERROR_SUCCESS) return err;
  }
  return hive.DeleteKey(RegRoot::LocalMachine, key);
}

// True while the process runs; reaps it when it is our child and has ended.
bool ProcessAlive(pid_t pid, uint64_t startTime) {
  if (pid <= 0) return false;
  int status = 0;
  // For a child that has ended this collects its exit status, so it does not linger as a zombie.
  // For a process that is not our child waitpid fails, and the start time below decides instead.
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return false;
  uint64_t now = ProcessStartTime(pid);
  // Pids are reused, so a live pid alone does not prove that it is still the same daemon; the
  // start time must match the recorded one too. A startTime of 0 means it is not known, and then a
  // running process with that pid is enough.
  return now != 0 && (startTime == 0 || now == startTime);
}

struct StateRecord {
  uint32_t state = kServiceStopped;
  pid_t pid = 0;
  uint64_t startTime = 0;
};

bool ReadState(const std::filesystem::path& file, StateRecord* record) {
  std::ifstream in(file);
  StateRecord r;
  // The file holds three numbers in one line: state, pid and start time. They are parsed into a
  // local record, so a missing or cut-off file leaves the caller's record as it was.
  if (!(in >> r.state >> r.pid >> r.startTime)) return false;
  *record = r;
  return true;
}

// Held for the life of the object: one change of a service at a time across processes.
class ServiceLock {
 public:
  explicit ServiceLock(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // O_CLOEXEC matters here: a flock belongs to the open file, so a daemon started under the lock
    // would otherwise inherit the descriptor and keep the service locked for as long as it runs.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~ServiceLock() {
    // Closing the descriptor gives up the lock. The file itself stays, so that later holders lock
    // the same inode.
    if (fd_ >= 0) ::close(fd_);
  }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  int fd_ = -1;
};

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

ServiceManager::ServiceManager(MachineRoot root) : root_(std::move(root)) {}

std::filesystem::path ServiceManager::StateFile(std::string_view name) const {
  return root_.RunDir() / "services" / (std::string(name) + ".state");
}

std::filesystem::path ServiceManager::LockFile(std::string_view name) const {
  return root_.RunDir() / "services" / (std::string(name) + ".lock");
}

// Turns a stored image path into a host path: backslashes become slashes, a SystemRoot prefix is
// dropped, and the rest is looked up below the Windows folder.
// "\SystemRoot\System32\drivers\x.sys" is thus looked up as "System32/drivers/x.sys". An empty
// result means the path was refused, not that the file is missing.
std::filesystem::path ServiceManager::ImageFile(std::string_view imagePath) const {
  std::string text(imagePath);
  for (auto& c : text)
    if (c == '\\') c = '/';
  // "\SystemRoot\System32\…" and "System32\…" both name a file under the system root.
  for (const char* prefix : {"/SystemRoot/", "SystemRoot/"}) {
    std::string p(prefix);
    if (text.size() > p.size() && strncasecmp(text.c_str(), p.c_str(), p.size()) == 0) {
      text = text.substr(p.size());
      break;
    }
  }
  // A path that is still absolute here did not start with the SystemRoot prefix; appending it with
  // operator/ would replace the Windows folder altogether.
  if (text.empty() || text.front() == '/') return {};
  std::filesystem::path relative(text);
  for (const auto& part : relative)
    if (part == "..") return {};
  // The system folder is stored in lower case ("system32"); match path parts without case.
  std::filesystem::path out = root_.WindowsDir();
  for (const auto& part : relative) {
    std::filesystem::path exact = out / part;
    std::error_code ec;
    // An exact match wins, and the folder is scanned only when there is none. If the scan finds
    // nothing either, the part is kept as written, so the result names a file that does not exist
    // and the caller can report that.
    if (!std::filesystem::exists(exact, ec) && std::filesystem::is_directory(out, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(out, ec)) {
        if (strcasecmp(entry.path().filename().c_str(), part.c_str()) == 0) {
          exact = entry.path();
          break;
        }
      }
    }
    out = exact;
  }
  return out;
}

void ServiceManager::WriteState(std::string_view name, uint32_t state, pid_t pid) {
  std::filesystem::path file = StateFile(name);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::path temp = file;
  temp += ".new";
  {
    // Written to a side file and renamed over the real one, so a reader sees either the old record
    // or the new one, never half a line. The inner block closes the stream, and so flushes it,
    // before the rename.
    std::ofstream out(temp, std::ios::trunc);
    out << state << ' ' << pid << ' ' << (pid > 0 ? ProcessStartTime(pid) : 0) << '\n';
  }
  std::filesystem::rename(temp, file, ec);
}

// The existence check and the writes happen under the service's lock, so two creators of the same
// name cannot both find the key missing.
WinError ServiceManager::Create(const ServiceConfig& config) {
  if (!ValidServiceName(config.name)) return ERROR_INVALID_NAME;
  auto hive = OpenHive(root_);
  if (!hive) return ERROR_CANTOPEN;
  ServiceLock lock(LockFile(config.name));
  std::string key = ServiceKey(config.name);
  if (hive->KeyExists(RegRoot::LocalMachine, key))
    return MarkedForDelete(*hive, key) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
  WinError err = hive->CreateKey(RegRoot::LocalMachine, key);
  if (err == ERROR_SUCCESS) err = SetDword(*hive, key, "Type", config.type);
  if (err == ERROR_SUCCESS) err = SetDword(*hive, key, "Start", config.startType);
  if (err == ERROR_SUCCESS) err = SetDword(*hive, key, "ErrorControl", config.errorControl);
  if (err == ERROR_SUCCESS) err = SetString(*hive, key, "ImagePath", REG_EXPAND_SZ, config.imagePath);
  if (err == ERROR_SUCCESS)
    err = SetString(*hive, key, "DisplayName", REG_SZ, config.displayName.empty() ? config.name : config.displayName);
  // The key is useful only with all its values; after a failed write the partial key is taken away
  // again, so that a retry does not meet ERROR_SERVICE_EXISTS.
  if (err != ERROR_SUCCESS) DeleteTree(*hive, key);
  std::error_code ec;
  // A state file left by an earlier service of this name must not speak for the new one.
  std::filesystem::remove(StateFile(config.name), ec);
  return err;
}

bool ServiceManager::Exists(std::string_view name) {
  if (!ValidServiceName(name)) return false;
  auto hive = OpenHive(root_);
  return hive && hive->KeyExists(RegRoot::LocalMachine, ServiceKey(name));
}

WinError ServiceManager::QueryConfig(std::string_view name, ServiceConfig* config) {
  if (!ValidServiceName(name)) return ERROR_INVALID_NAME;
  auto hive = OpenHive(root_);
  if (!hive) return ERROR_CANTOPEN;
  std::string key = ServiceKey(name);
  if (!hive->KeyExists(RegRoot::LocalMachine, key)) return ERROR_SERVICE_DOES_NOT_EXIST;
  ServiceConfig c;
  c.name = std::string(name);
  // The results are ignored on purpose of the defaults: a value that is absent leaves the one
  // ServiceConfig starts with, such as demand start.
  QueryDword(*hive, key, "Type", &c.type);
  QueryDword(*hive, key, "Start", &c.startType);
  QueryDword(*hive, key, "ErrorControl", &c.errorControl);
  c.imagePath = QueryString(*hive, key, "ImagePath");
  c.displayName = QueryString(*hive, key, "DisplayName");
  *config = std::move(c);
  return ERROR_SUCCESS;
}

// The caller must hold the service's lock, since this may delete the key and the state file. The
// recorded state counts only while its process lives; otherwise the default, stopped with pid 0,
// is reported. The call that removes a marked service still returns success with that stopped
// status, and the next one finds no key.
WinError ServiceManager::StatusLocked(std::string_view name, ServiceStatus* status) {
  auto hive = OpenHive(root_);
  if (!hive) return ERROR_CANTOPEN;
  std::string key = ServiceKey(name);
  if (!hive->KeyExists(RegRoot::LocalMachine, key)) return ERROR_SERVICE_DOES_NOT_EXIST;
  StateRecord record;
  ServiceStatus out;
  if (ReadState(StateFile(name), &record) && record.state != kServiceStopped &&
      ProcessAlive(record.pid, record.startTime)) {
    out.state = record.state;
    out.pid = record.pid;
  } else if (MarkedForDelete(*hive, key)) {
    // A marked service goes once its daemon has ended.
    DeleteLocked(name);
  }
  *status = out;
  return ERROR_SUCCESS;
}

WinError ServiceManager::QueryStatus(std::string_view name, ServiceStatus* status) {
  if (!ValidServiceName(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
  WinError err;
  {
    ServiceLock lock(LockFile(name));
    err = StatusLocked(name, status);
  }
  // Runs after the block above has released the service's lock, because the cleanup takes the
  // mount manager's lock and the two should not be nested.
  if (err == ERROR_SUCCESS && status->state == kServiceStopped) CleanUpAfterDriver(name);
  return err;
}

void ServiceManager::CleanUpAfterDriver(std::string_view name) {
  // A driver that stopped on its own took its volumes down; one that was killed left them
  // mounted on a block file nobody serves, with their letters, helpers and its device socket.
  auto hive = OpenHive(root_);
  uint32_t type = 0;
  if (!hive || !QueryDword(*hive, ServiceKey(name), "Type", &type) || type != kServiceKernelDriver) return;
  RemoveLettersOfDeadDriver("\\Device\\" + std::string(name) + "Volume");
  // The service's lock is no longer held, so another process may have started the driver again
  // since the status was read. A socket that answers belongs to a live daemon and must stay.
  if (!DeviceAnswers(root_, name)) {
    std::error_code ec;
    std::filesystem::remove(DeviceSocketPath(root_, name), ec);
  }
}

WinError ServiceManager::OpenLiveLocked(std::string_view name, ServiceStatus* status,
                                        std::shared_ptr<RegistryHive>* hive, std::string* key) {
  // StatusLocked comes first because it may remove a marked key whose daemon has ended. The hive
  // is opened after that, so the checks below see the result: such a service no longer exists,
  // while a marked one still running gives ERROR_SERVICE_MARKED_FOR_DELETE.
  if (WinError err = StatusLocked(name, status)) return err;
  *hive = OpenHive(root_);
  if (!*hive) return ERROR_CANTOPEN;
  *key = ServiceKey(name);
  if (!(*hive)->KeyExists(RegRoot::LocalMachine, *key)) return ERROR_SERVICE_DOES_NOT_EXIST;  // just went
  if (MarkedForDelete(**hive, *key)) return ERROR_SERVICE_MARKED_FOR_DELETE;
  return ERROR_SUCCESS;
}

// Holds the service's lock from the status check until the daemon answers or fails, so a second
// caller waits here and then finds the service running instead of spawning another daemon.
WinError ServiceManager::Start(std::string_view name) {
  if (!ValidServiceName(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
  ServiceLock lock(LockFile(name));
  ServiceStatus status;
  std::shared_ptr<RegistryHive> hive;
  std::string key;
  if (WinError err = OpenLiveLocked(name, &status, &hive, &key)) return err;
  if (status.state != kServiceStopped) return ERROR_SERVICE_ALREADY_RUNNING;

  std::string imagePath = QueryString(*hive, key, "ImagePath");
  std::filesystem::path image = ImageFile(imagePath);
  if (image.empty()) return ERROR_PATH_NOT_FOUND;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(image, ec)) return ERROR_FILE_NOT_FOUND;

  ProcessStart start;
  start.program = image;
  start.arguments = {"--root", root_.Path().string(), "--service", std::string(name)};
  start.hidden = true;
  start.detached = true;
  pid_t pid = -1;
  WinError err = StartProcess(start, &pid);
  if (err != ERROR_SUCCESS) return err;
  // Recorded before the wait, so that the pid is already on file if this process ends before the
  // daemon is ready.
  WriteState(name, kServiceStartPending, pid);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (true) {
    // Checked ahead of the socket in each round, so a daemon that dies early is reported within
    // about 10 ms instead of after the full 10 seconds. The 0 skips the start time comparison.
    if (!ProcessAlive(pid, 0)) {
      WriteState(name, kServiceStopped, 0);
      return kErrorProcessAborted;
    }
    if (DeviceAnswers(root_, name)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      WaitForProcess(pid, 1000, nullptr);
      WriteState(name, kServiceStopped, 0);
      return kErrorRequestTimeout;
    }
    SleepMs(10);
  }
  WriteState(name, kServiceRunning, pid);
  return ERROR_SUCCESS;
}

WinError ServiceManager::Stop(std::string_view name, ServiceStatus* status) {
  if (!ValidServiceName(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
  ServiceLock lock(LockFile(name));
  ServiceStatus current;
  WinError err = StatusLocked(name, &current);
  if (err != ERROR_SUCCESS) return err;
  // Handed over before the state is judged, so the caller gets the status along with
  // ERROR_SERVICE_NOT_ACTIVE too.
  if (status) *status = current;
  if (current.state == kServiceStopped) return ERROR_SERVICE_NOT_ACTIVE;
  StateRecord record;
  // ServiceStatus carries no start time, so the record is read again for the wait below, which
  // needs it to tell the daemon from a later process with the same pid.
  ReadState(StateFile(name), &record);
  // ESRCH means the daemon ended after the status check; that is what was asked for, so it is no
  // error.
  if (::kill(current.pid, SIGTERM) != 0 && errno != ESRCH) return LastWinError();
  WriteState(name, kServiceStopPending, current.pid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  while (ProcessAlive(current.pid, record.startTime) && std::chrono::steady_clock::now() < deadline) SleepMs(10);
  // Decides the outcome afresh: a daemon that has ended is reported stopped, and its key goes if
  // it was marked, while one still winding down after 2 seconds is reported as stop-pending, with
  // success.
  return StatusLocked(name, status ? status : &current);
}

// Needs the service's lock. The state file is removed even when deleting the key fails, and the
// returned code speaks for the key alone.
WinError ServiceManager::DeleteLocked(std::string_view name) {
  auto hive = OpenHive(root_);
  if (!hive) return ERROR_CANTOPEN;
  WinError err = DeleteTree(*hive, ServiceKey(name));
  std::error_code ec;
  std::filesystem::remove(StateFile(name), ec);
  return err;
}

WinError ServiceManager::Delete(std::string_view name) {
  if (!ValidServiceName(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
  ServiceLock lock(LockFile(name));
  ServiceStatus status;
  std::shared_ptr<RegistryHive> hive;
  std::string key;
  if (WinError err = OpenLiveLocked(name, &status, &hive, &key)) return err;
  if (status.state == kServiceStopped) return DeleteLocked(name);
  // The daemon still runs, so the key stays with DeleteFlag set; StatusLocked deletes it on the
  // first status check that finds the process gone.
  return SetDword(*hive, key, kDeleteFlag, 1);
}

}  // namespace kelvara
