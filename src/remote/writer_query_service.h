// The remote server's writer query for the other programs of the same machine. A volume that a
// client PC has open for writing must be logged in read-only here, so that it is never written
// from two PCs at once; when the server runs in a process of its own (`kelvaractl serve`), a
// login elsewhere on this machine asks it through a local device socket of the machine root
// ("KelvaraRemoteServer" in the run folder: mode 0600, owner uid only).
//   request  code kWriterQueryCode, input {u32 disk number, u64 region start}, output 4 bytes
//   answer   u32 1 when a client writes to the volume, else 0
#pragma once
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/device_socket.h"
#include "platform/machine_root.h"
#include "platform/win_error.h"

namespace kelvara {

class RemoteManager;

inline constexpr const char* kWriterQueryDevice = "KelvaraRemoteServer";
inline constexpr uint32_t kWriterQueryCode = 0x52570001;

// Answers the query for a server while it runs (a thread of its own).
class WriterQueryService {
 public:
  WriterQueryService() = default;
  ~WriterQueryService() { Stop(); }
  WriterQueryService(const WriterQueryService&) = delete;
  WriterQueryService& operator=(const WriterQueryService&) = delete;

  // ERROR_ALREADY_EXISTS when another server of this machine root answers already.
  WinError Start(const MachineRoot& root, RemoteManager* manager);
  void Stop();

 private:
  std::unique_ptr<DeviceServer> server_;
  std::thread thread_;
};

enum class WriterQueryAnswer {
  kNoServer,  // no server of this machine root answers: no client can be writing
  kNoWriter,
  kWriter,    // a client writes, or a server answers but the answer could not be read
};

// Asks the server process of this machine root, if one runs.
WriterQueryAnswer AskLocalServerWriterQuery(const MachineRoot& root, uint32_t diskNumber, uint64_t regionStart);

}  // namespace kelvara
