// Sequential reads and writes of 256 MiB through the remote data connection (our server on
// loopback, RemoteBlockDrive on the driver's side, 1 MiB block requests with several in flight)
// against the same region of the same virtual disk read and written directly as a physical
// drive, in the same run. This is the layer under a mounted volume: the sector cipher and the
// file system above it cost the same on both paths, so the ratio shows what the network path
// adds. Counters: MiB/s per run; compare the medians of the remote and local rows.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/drive_layout.h"
#include "platform/machine_root.h"
#include "platform/physical_drive.h"
#include "platform/virtual_disk.h"
#include "remote/remote_auth.h"
#include "remote/remote_block_drive.h"
#include "remote/remote_server.h"
#include "securevol/random_source.h"
#include "securevol/secure_header.h"
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
using namespace kelvara;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kVolumeBytes = 256 * kMiB;
constexpr uint64_t kPartStart = kMiB;
// The partition covers 1 MiB to 259 MiB of the disk. Its first MiB is kept for the header, so the
// data starts at 2 MiB; 256 MiB of transfers end at 258 MiB, inside the partition.
constexpr uint64_t kPartLength = kVolumeBytes + 2 * kMiB;
// One sector before the data: 2 MiB - 512 = 2096640. The remote region starts here, so Run adds
// 512 to reach the data itself.
constexpr uint64_t kRegionStart = kPartStart + kMiB - 512;

// The constructor returns at the first step that fails and leaves ok false, so the destructor has
// to cope with a half-built object. The manager is given pointers to window and machine, which
// therefore have to outlive it.
struct Setup {
  std::filesystem::path root;
  uint32_t disk = 0;
  RemoteNoticeQueue window;
  std::unique_ptr<LocalRemoteMachine> machine;
  std::unique_ptr<RemoteManager> manager;
  int control = -1;
  std::unique_ptr<RemoteBlockDrive> remote;
  std::unique_ptr<PhysicalDrive> local;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kMiB, 0x5A);
  bool ok = false;

  // The control connection stays open for the whole run: the server admits the data connection on
  // the strength of this login.
  bool Login() {
    control = LoginControlConnection(manager->BoundPort(), "bench", 5);
    return control >= 0;
  }

  Setup() {
    char pattern[] = "/tmp/kelvara-bench-remote-XXXXXX";
    if (!mkdtemp(pattern)) return;
    root = pattern;
    setenv("KELVARA_ROOT", pattern, 1);
    MachineRoot machineRoot = MachineRoot::Current();
    machineRoot.EnsureLayout();
    std::unique_ptr<PhysicalDrive> drive;
    if (!MakeSecurePartitionDisk(machineRoot, kPartStart + kPartLength + 4 * kMiB, kPartStart, kPartLength, &disk,
                                 &drive))
      return;
    char password[] = "volume";
    WinError err = 0;
    // A formatter that reports success and writes nothing: the transfers address raw sectors, so
    // no file system is needed.
    FormatVolumeFn none = [](const char*, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t) {
      return 0;
    };
    if (!CreateSecureHeader(disk, drive.get(), drive->Geometry().sizeBytes, kPartStart, kPartLength, "bench", password, 1,
                            0, 512, &err, nullptr, nullptr, none))
      return;
    // The set-up handle is closed before the server and the local side open the same disk.
    drive.reset();
    machine = std::make_unique<LocalRemoteMachine>();
    RemoteServerOptions options;
    options.firewallRule = false;
    options.interfaces = [] { return std::vector<uint32_t>{}; };
    manager = std::make_unique<RemoteManager>(&window, machine.get(), options);
    // Port 0 lets the system pick a free port, so the login and the data target both ask
    // BoundPort() for the real one, which is known only after Start.
    manager->SetPort(0);
    manager->SetPasswords("bench", 5, "", 0);
    if (manager->Start() || !Login()) return;
    RemoteDataTarget target;
    target.serverAddress = htonl(INADDR_LOOPBACK);
    target.serverPort = manager->BoundPort();
    target.diskNumber = disk;
    target.regionStart = kRegionStart;
    target.regionLength = kPartLength - kMiB;
    if (RemoteBlockDrive::Open(target, &remote)) return;
    if (PhysicalDrive::Open(disk, kDriveReadWrite, &local)) return;
    ok = true;
  }
  ~Setup() {
    // Clients go before the server: first the data connection, then the control socket, then the
    // manager. The image's folder is removed last, once the local handle is closed too.
    remote.reset();
    if (control >= 0) close(control);
    manager.reset();
    local.reset();
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

// Built on the first call, before that benchmark's timed loop, and shared by all four rows. A
// failed set-up is not tried again: each row then reports the error.
Setup& Shared() {
  static Setup setup;
  return setup;
}

void Run(benchmark::State& state, bool remote, bool write) {
  Setup& s = Shared();
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  // Both paths are driven through the same base class, so the loop below is identical for them.
  PhysicalDrive& drive = remote ? static_cast<PhysicalDrive&>(*s.remote) : *s.local;
  for (auto _ : state) {
    for (uint64_t at = 0; at < kVolumeBytes; at += kMiB) {
      // The first transfer is at 2 MiB, the last (at = 255 MiB) at 257 MiB.
      const uint64_t offset = kRegionStart + 512 + at;
      WinError err = write ? drive.WriteExact(offset, s.buffer.data(), kMiB) : drive.ReadExact(offset, s.buffer.data(), kMiB);
      if (err) {
        state.SkipWithError("transfer failed");
        return;
      }
    }
    // Still inside the iteration, so the time Flush takes counts in the write figures.
    if (write) drive.Flush();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVolumeBytes));
  // The 256 MiB of one pass are multiplied by the iterations and divided by the time: 2 passes in
  // 0.5 s give 1024 MiB/s.
  state.counters["MiB_per_s"] =
      benchmark::Counter(static_cast<double>(kVolumeBytes) / kMiB, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LocalRead(benchmark::State& s) { Run(s, false, false); }
void BM_RemoteRead(benchmark::State& s) { Run(s, true, false); }
void BM_LocalWrite(benchmark::State& s) { Run(s, false, true); }
void BM_RemoteWrite(benchmark::State& s) { Run(s, true, true); }

}  // namespace

// Rates use wall time, because the calling thread's CPU time would leave out waits for the disk,
// the socket and the server's threads. In the default order the writes run first, so the reads
// find the region already filled.
BENCHMARK(BM_LocalWrite)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RemoteWrite)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_LocalRead)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RemoteRead)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK_MAIN();
