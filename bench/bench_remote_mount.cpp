// A remote-mounted secure volume against the same volume mounted locally, in the same run:
// sequential reads and writes of 256 MiB in 1 MiB transfers through the driver's FUSE block
// file of each letter. The remote letter's sectors travel over the driver's own data connection
// (RemoteBlockDrive: ReadBlocks/WriteBlocks with several requests in flight) to our server on
// loopback, which runs in this process and reads and writes the virtual disk; the local letter
// reads and writes the same disk directly. Both letters decrypt and encrypt with the same
// sector cipher (AES, cipher 4), in the same driver daemon, so the ratio remote/local is what
// the network path costs. Needs root and FUSE; the machine root is a fresh temporary folder.
//
// Fair comparison: both letters move the same sectors of the same image file through its page
// cache. Before any figure is taken the region is filled with data (a new image is sparse) and
// read once, so neither side pays for cold pages or reads holes. The block files' own cached
// pages are dropped before each read, so each read goes through the letter's backend. Writes on
// both sides end with fdatasync. The file systems of both letters are
// taken off first, so nothing else writes while the figures are taken. The two sides take turns
// going first, and the counters are medians of the iterations (ratio = median of the
// per-iteration ratios remote/local).
//
// Writes: the local side's fdatasync reaches the image; the remote side's does not (the protocol
// has no flush), the server syncs the image itself once the data connection has been quiet for
// a second. A remote write figure is taken only once that sync is done, and counts the sync's own
// time (remote_sync_ms) but not the quiet second before it.
//
// Run as it is, the program runs itself twice, pinned to 4 and to 2 of the CPUs it may use
// (KELVARA_BENCH_PINNED set: it runs on the CPUs it has).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driverctl/driver_binding.h"
#include "driverctl/volume_formatter.h"
#include "platform/drive_layout.h"
#include "platform/fuse_block_file.h"
#include "platform/machine_root.h"
#include "platform/mount_backends.h"
#include "platform/mount_manager.h"
#include "platform/physical_drive.h"
#include "platform/service_manager.h"
#include "platform/virtual_disk.h"
#include "remote/remote_auth.h"
#include "remote/remote_server.h"
#include "securevol/random_source.h"
#include "securevol/secure_header.h"
#include "bench_support.h"

namespace kelvara {
namespace {

using namespace driver;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kTransfer = 256 * kMiB;
constexpr uint64_t kPartitionStart = kMiB;
constexpr uint64_t kPartitionLength = kTransfer + 2 * kMiB;
constexpr uint64_t kRegionStart = kPartitionStart + 0x100000 - 512;  // the key check sector
constexpr uint64_t kDataStart = kRegionStart + 512;
constexpr uint64_t kDataLength = kPartitionLength - 0x100000;
constexpr char kLocalLetter = 'L';
constexpr char kRemoteLetter = 'R';


struct Setup {
  bool ok = false;
  std::string why;
  std::filesystem::path root;
  DriverBinding binding;
  uint32_t disk = 0;
  std::filesystem::path image;
  RemoteNoticeQueue window;
  std::unique_ptr<LocalRemoteMachine> machine;
  std::unique_ptr<RemoteManager> manager;
  int control = -1;

  bool Fail(const std::string& what) {
    why = what;
    return false;
  }
  bool Make();
  bool MakeDisk(uint8_t block[128]);
  bool Login();
};

// An MBR disk whose partition 1 (type 0x12) holds an AES secure volume with its FAT.
bool Setup::MakeDisk(uint8_t block[128]) {
  const uint64_t diskSize = kPartitionStart + kPartitionLength + kMiB;
  std::unique_ptr<PhysicalDrive> drive;
  if (!MakeSecurePartitionDisk(MachineRoot(root), diskSize, kPartitionStart, kPartitionLength, &disk, &drive))
    return Fail("no disk with a secure-volume partition");
  char password[] = "bench";
  WinError error = 0;
  if (!CreateSecureHeader(disk, drive.get(), diskSize, kPartitionStart, kPartitionLength, "bench", password, 4, 0,
                          512, &error, block, nullptr, FormatVolume))
    return Fail("no secure volume");
  image = VirtualDisks(MachineRoot(root)).ImagePath(disk);
  return true;
}

// An authenticated read-write control connection from this PC: the server then admits the
// driver's data connection.
bool Setup::Login() {
  control = LoginControlConnection(manager->BoundPort(), "bench", 5);
  return control >= 0;
}

bool Setup::Make() {
  if (::geteuid() != 0) return Fail("needs root");
  if (!FuseAvailable(&why)) return false;
  char pattern[] = "/tmp/kelvara-bench-remote-mount-XXXXXX";
  if (!mkdtemp(pattern)) return Fail("no temporary folder");
  root = pattern;
  setenv("KELVARA_ROOT", pattern, 1);
  MachineRoot machineRoot(root);
  machineRoot.EnsureLayout();
  if (std::string failure = StartBenchDrivers(machineRoot, &binding); !failure.empty()) return Fail(failure);

  uint8_t block[128];
  if (!MakeDisk(block)) return false;

  machine = std::make_unique<LocalRemoteMachine>();
  RemoteServerOptions options;
  options.firewallRule = false;
  options.interfaces = [] { return std::vector<uint32_t>{}; };
  manager = std::make_unique<RemoteManager>(&window, machine.get(), options);
  manager->SetPort(0);
  manager->SetPasswords("bench", 5, "", 0);
  if (manager->Start()) return Fail("server does not listen");
  if (!Login()) return Fail("control connection refused");

  if (binding.MountVolume(disk, kLocalLetter, block, kRegionStart, kDataLength, 0, 512) != 0)
    return Fail("local mount failed");
  if (binding.MountVolume(disk, kRemoteLetter, block, kRegionStart, kDataLength, 0, 512, htonl(INADDR_LOOPBACK),
                          htons(manager->BoundPort())) != 0)
    return Fail("remote mount failed");
  std::memset(block, 0, sizeof block);
  // Only the block files are measured: the letters' file systems come off.
  if (DismountLetter(kLocalLetter) || DismountLetter(kRemoteLetter)) return Fail("file systems stay mounted");
  if (!FillAndCacheRegion(image, kDataStart, kTransfer)) return Fail("region not filled");
  ok = true;
  return true;
}

bool gSetUp = false;

Setup& Machine() {
  static Setup s;
  if (!gSetUp) {
    gSetUp = true;
    s.Make();
  }
  return s;
}

std::filesystem::path BlockFile(char letter) {
  return BlockFileFolder(MachineRoot(Machine().root), letter) / kBlockFileName;
}

// Seconds for 256 MiB in 1 MiB transfers from the start of the block file (a read starts with no
// page of the block file cached).
double Sequential(const std::filesystem::path& file, bool write) {
  if (!write && !DropCachedPages(file)) return -1;
  return SequentialSeconds(file, 0, kTransfer, write);
}

// The remote side's writes, up to the server's sync of them: the seconds of the transfer plus
// those of the sync (*syncSeconds), or -1 when the writes did not reach a sync within 10 s.
double RemoteWriteUntilSynced(const std::filesystem::path& file, double* syncSeconds) {
  DiskSyncCounters& syncs = Machine().manager->DiskSyncs();
  const uint64_t before = syncs.syncs;
  const double seconds = Sequential(file, true);
  if (seconds <= 0) return seconds;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (syncs.syncs == before || syncs.unsyncedWrites != 0) {
    if (std::chrono::steady_clock::now() > limit) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  *syncSeconds = static_cast<double>(syncs.lastSyncMicros) / 1e6;
  return seconds + *syncSeconds;
}

void Transfer(benchmark::State& state, bool write) {
  Setup& s = Machine();
  if (!s.ok) return state.SkipWithError(s.why.c_str());
  const auto local = BlockFile(kLocalLetter), remote = BlockFile(kRemoteLetter);
  std::vector<double> localRate, remoteRate, ratio, syncMs;
  bool localFirst = true;
  const double mib = static_cast<double>(kTransfer) / kMiB;
  auto remoteSide = [&] {
    if (!write) return Sequential(remote, false);
    double sync = 0;
    const double seconds = RemoteWriteUntilSynced(remote, &sync);
    syncMs.push_back(sync * 1000);
    return seconds;
  };
  for (auto _ : state) {
    double l = 0, r = 0;
    if (localFirst) l = Sequential(local, write), r = remoteSide();
    else r = remoteSide(), l = Sequential(local, write);
    localFirst = !localFirst;
    if (l <= 0 || r <= 0) return state.SkipWithError("a transfer failed (or the server never synced the writes)");
    localRate.push_back(mib / l);
    remoteRate.push_back(mib / r);
    ratio.push_back(l / r);
    state.SetIterationTime(r);
  }
  state.counters["remote_MBps"] = Median(remoteRate);
  state.counters["local_MBps"] = Median(localRate);
  state.counters["ratio"] = Median(ratio);
  if (write) state.counters["remote_sync_ms"] = Median(syncMs);
  state.SetBytesProcessed(static_cast<int64_t>(kTransfer) * state.iterations());
}

void BM_RemoteMountSequentialRead(benchmark::State& s) { Transfer(s, false); }
void BM_RemoteMountSequentialWrite(benchmark::State& s) { Transfer(s, true); }

BENCHMARK(BM_RemoteMountSequentialRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RemoteMountSequentialWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Takes both letters, the drivers and the server down and removes the temporary machine root.
void TearDown() {
  if (!gSetUp) return;
  Setup& s = Machine();
  if (s.root.empty()) return;
  StopBenchDrivers(MachineRoot(s.root), &s.binding);
  if (s.control >= 0) close(s.control);
  s.manager.reset();
  RemoveMachineRootTree(s.root);
}

// The whole program again, pinned to the first `cores` CPUs of those this process may use.
void RunPinned(char** argv, const std::vector<int>& cpus, size_t cores) {
  if (cpus.size() < cores) {
    std::printf("== bench_remote_mount: %zu cores: skipped, only %zu CPUs usable\n", cores, cpus.size());
    return;
  }
  std::printf("== bench_remote_mount pinned to %zu cores (CPUs %d-%d)\n", cores, cpus.front(), cpus[cores - 1]);
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < cores; ++i) CPU_SET(cpus[i], &set);
    setenv("KELVARA_BENCH_PINNED", std::to_string(cores).c_str(), 1);
    if (sched_setaffinity(0, sizeof set, &set) == 0) execv("/proc/self/exe", argv);
    _exit(127);
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
}

}  // namespace
}  // namespace kelvara

int main(int argc, char** argv) {
  if (std::getenv("KELVARA_BENCH_PINNED")) return kelvara::RunBenchmarksThen(argc, argv, kelvara::TearDown);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
  for (size_t cores : {4, 2}) kelvara::RunPinned(argv, cpus, cores);
  return 0;
}
