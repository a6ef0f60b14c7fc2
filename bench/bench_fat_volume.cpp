// The FAT file system the driver serves straight from a secure volume (AES, cipher 4), against
// references measured in the same run on the same volume:
//   - a 256 MiB file written and read in 1 MiB transfers through the mounted letter, against
//     256 MiB moved through the driver's block file (the decrypting backend with nothing on top)
//     in the free clusters behind the file, which the file system never looks at, so both run
//     on the mounted volume side by side. Writes end with fdatasync; before a read the file's
//     pages are dropped from the kernel's cache (the block file keeps none), so both reads reach
//     the backend and the cipher;
//   - the same 256 MiB through the letter as FORMAT.COM's remount leaves it until the next login:
//     the letter's file system off, the block file mounted again by this process (not the
//     driver), so kelvara-fatfs serves it from the block file, a second FUSE layer;
//   - 2000 files of 4 KiB created, written, closed and read back, against fusefat mounted on the
//     same block file while our file system is off the letter (a logout and login bring it back).
//     fusefat makes about one file a second, so it gets 100 files; the two are compared by files
//     per second, and both counts are printed with the figures.
// Needs root, FUSE and fusefat; the machine root is a fresh temporary folder. Counters are
// medians of the iterations (ratio = median of the per-iteration ratios).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "driverctl/driver_binding.h"
#include "driverctl/volume_formatter.h"
#include "fatfs/fat_layout.h"
#include "platform/fuse_block_file.h"
#include "platform/machine_root.h"
#include "platform/mount_backends.h"
#include "platform/mount_manager.h"
#include "platform/physical_drive.h"
#include "platform/process.h"
#include "platform/virtual_disk.h"
#include "securevol/secure_header.h"

namespace kelvara {
namespace {

using namespace driver;

constexpr uint64_t kTransfer = 256ull << 20;
constexpr uint64_t kPartitionStart = 1ull << 20;
constexpr uint64_t kPartitionLength = 2 * kTransfer + (64ull << 20);
constexpr int kSmallFiles = 2000;
constexpr int kFusefatSmallFiles = 100;
constexpr size_t kSmallBytes = 4096;
constexpr char kLetter = 'T';

struct Setup {
  bool ok = false;
  std::string why;
  std::filesystem::path root;
  DriverBinding* binding = nullptr;  // the shared bench machine's
  std::filesystem::path mountPoint, blockFile, bigFile;
  uint64_t freeOffset = 0;  // free clusters behind the big file, in the block file
  uint32_t disk = 0;
  uint8_t keyBlock[128] = {};
};

int32_t Login(Setup& s) {
  return s.binding->MountVolume(s.disk, kLetter, s.keyBlock, kPartitionStart + 0x100000 - 512,
                               kPartitionLength - 0x100000, 0, 512);
}

bool gSetUp = false;

Setup& Machine() {
  static Setup s;
  if (gSetUp) return s;
  gSetUp = true;
  BenchMachine& machine = SharedBenchMachine();
  if (!machine.ok) return s.why = machine.why, s;
  s.root = machine.root;
  s.binding = &machine.binding;
  MachineRoot root(s.root);
  VirtualDiskSpec spec;
  spec.sizeBytes = kPartitionStart + kPartitionLength + (1ull << 20);
  uint32_t disk = 0;
  if (VirtualDisks(root).Create(spec, -1, &disk) != ERROR_SUCCESS) return s.why = "no disk", s;
  std::unique_ptr<PhysicalDrive> drive;
  if (PhysicalDrive::Open(disk, kDriveReadWrite, &drive) != ERROR_SUCCESS) return s.why = "disk not opened", s;
  char password[] = "bench";
  WinError error = 0;
  if (!CreateSecureHeader(disk, drive.get(), spec.sizeBytes, kPartitionStart, kPartitionLength, "", password, 4, 0,
                          512, &error, s.keyBlock, nullptr, FormatVolume))
    return s.why = "no secure volume", s;
  drive.reset();
  s.disk = disk;
  if (Login(s) != 0) return s.why = "the volume does not mount", s;
  MountRecord record;
  if (!ReadMountRecord(root, kLetter, &record) || record.driver != "kelvara-fat")
    return s.why = "the letter is not served by our FAT (" + record.driver + ")", s;
  s.mountPoint = root.DriveMountPoint(kLetter);
  s.blockFile = BlockFileFolder(root, kLetter) / kBlockFileName;
  s.bigFile = s.mountPoint / "big.bin";
  // The big file is made once, first on the empty volume: its clusters follow the root's.
  int made = ::open(s.bigFile.c_str(), O_CREAT | O_WRONLY, 0644);
  if (made < 0) return s.why = "the big file cannot be made", s;
  ::close(made);
  if (SequentialSeconds(s.bigFile, 0, kTransfer, true) < 0) return s.why = "the big file cannot be written", s;
  std::vector<uint8_t> boot(512);
  int fd = ::open(s.blockFile.c_str(), O_RDONLY);
  bool read = fd >= 0 && ::pread(fd, boot.data(), 512, 0) == 512;
  if (fd >= 0) ::close(fd);
  fatfs::FatGeometry g;
  std::string why;
  if (!read || fatfs::DecodeBootSector(boot.data(), 512, 512, kPartitionLength - 0x100000, &g, &why) != ERROR_SUCCESS)
    return s.why = "no FAT on the block file: " + why, s;
  s.freeOffset = g.ClusterByteOffset(g.rootCluster + 1) + kTransfer;
  s.ok = true;
  return s;
}

double DroppedRead(const std::filesystem::path& file) {
  return DropCachedPages(file) ? SequentialSeconds(file, 0, kTransfer, false) : -1;
}

// Seconds for creating, writing and closing `count` files of 4 KiB in a new folder under `top` and
// reading them all back.
double SmallFiles(const std::filesystem::path& top, int round, int count) {
  std::filesystem::path folder = top / ("small" + std::to_string(round));
  std::vector<char> data(kSmallBytes, 'k'), back(kSmallBytes);
  auto start = std::chrono::steady_clock::now();
  if (::mkdir(folder.c_str(), 0755) != 0) return -1;
  for (int i = 0; i < count; ++i) {
    int fd = ::open((folder / ("file" + std::to_string(i) + ".dat")).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return -1;
    if (::close(fd) != 0) return -1;
  }
  for (int i = 0; i < count; ++i) {
    int fd = ::open((folder / ("file" + std::to_string(i) + ".dat")).c_str(), O_RDONLY);
    if (fd < 0 || ::read(fd, back.data(), back.size()) != static_cast<ssize_t>(back.size())) return -1;
    ::close(fd);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// fusefat on the block file, on a folder of its own, for as long as it lives.
struct Fusefat {
  std::filesystem::path folder;
  pid_t pid = 0;
  bool Start(const std::filesystem::path& blockFile, const std::filesystem::path& at) {
    folder = at;
    std::filesystem::create_directories(folder);
    ProcessStart start;
    start.program = "/usr/bin/fusefat";
    start.arguments = {"-f", "-o", "rw+", blockFile.string(), folder.string()};
    start.hidden = true;
    if (StartProcess(start, &pid) != ERROR_SUCCESS) return false;
    for (int i = 0; i < 500 && !IsMountPoint(folder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return IsMountPoint(folder);
  }
  ~Fusefat() {
    if (IsMountPoint(folder)) UnmountFolder(folder, false);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// The file through the file system against as many bytes through the block file.
void SequentialThroughFat(benchmark::State& state, bool write) {
  Setup& s = Machine();
  if (!s.ok) return state.SkipWithError(s.why.c_str());
  std::vector<double> fat, block, ratio;
  for (auto _ : state) {
    double f = write ? SequentialSeconds(s.bigFile, 0, kTransfer, true) : DroppedRead(s.bigFile);
    double b = SequentialSeconds(s.blockFile, s.freeOffset, kTransfer, write);
    if (f <= 0 || b <= 0) return state.SkipWithError("a transfer failed");
    fat.push_back(256 / f);
    block.push_back(256 / b);
    ratio.push_back(b / f);
    state.SetIterationTime(f);
  }
  state.counters["fat_MBps"] = Median(fat);
  state.counters["blockfile_MBps"] = Median(block);
  state.counters["ratio"] = Median(ratio);
}

void BM_SequentialWriteThroughFat(benchmark::State& state) { SequentialThroughFat(state, true); }
void BM_SequentialReadThroughFat(benchmark::State& state) { SequentialThroughFat(state, false); }

// Brings the driver's own file system back on the letter: a logout and a login.
bool LoginAgain(Setup& s) {
  if (s.binding->DismountDrive(kLetter) != 0 || Login(s) != 0) return false;
  MountRecord record;
  return ReadMountRecord(MachineRoot(s.root), kLetter, &record) && record.driver == "kelvara-fat" &&
         record.driverPid == 0;
}

// The big file through kelvara-fatfs on the block file (the remount of another process), against
// the block file itself in the same iteration.
void SequentialThroughRemount(benchmark::State& state, bool write) {
  Setup& s = Machine();
  if (!s.ok) return state.SkipWithError(s.why.c_str());
  MachineRoot root(s.root);
  if (DismountLetter(kLetter) != ERROR_SUCCESS) return state.SkipWithError("the letter does not dismount");
  MountSource source;
  source.blockFile = s.blockFile;
  MountRecord record;
  if (MountFileSystem(root, kLetter, source, FileSystemKind::kFat32, false, &record) != ERROR_SUCCESS ||
      record.driver != "kelvara-fat" || record.driverPid <= 0) {
    LoginAgain(s);
    return state.SkipWithError("the block file is not served by kelvara-fatfs");
  }
  std::vector<double> fat, block, ratio;
  bool failed = false;
  for (auto _ : state) {
    double f = write ? SequentialSeconds(s.bigFile, 0, kTransfer, true) : DroppedRead(s.bigFile);
    double b = SequentialSeconds(s.blockFile, s.freeOffset, kTransfer, write);
    if (f <= 0 || b <= 0) {
      failed = true;
      break;
    }
    fat.push_back(256 / f);
    block.push_back(256 / b);
    ratio.push_back(b / f);
    state.SetIterationTime(f);
  }
  bool back = UnmountFileSystem(root, kLetter) == ERROR_SUCCESS && LoginAgain(s);
  if (failed) return state.SkipWithError("a transfer failed");
  if (!back) return state.SkipWithError("the letter did not come back on the driver's file system");
  state.counters["remount_MBps"] = Median(fat);
  state.counters["blockfile_MBps"] = Median(block);
  state.counters["ratio"] = Median(ratio);
}

void BM_SequentialWriteThroughRemount(benchmark::State& state) { SequentialThroughRemount(state, true); }
void BM_SequentialReadThroughRemount(benchmark::State& state) { SequentialThroughRemount(state, false); }

void BM_SmallFilesAgainstFusefat(benchmark::State& state) {
  Setup& s = Machine();
  if (!s.ok) return state.SkipWithError(s.why.c_str());
  if (::access("/usr/bin/fusefat", X_OK) != 0) return state.SkipWithError("fusefat is not installed");
  std::vector<double> fat, fusefat, ratio;
  int round = 0;
  for (auto _ : state) {
    double f = SmallFiles(s.mountPoint, round++, kSmallFiles);
    if (DismountLetter(kLetter) != ERROR_SUCCESS) return state.SkipWithError("the letter does not dismount");
    double u;
    {
      Fusefat other;
      if (!other.Start(s.blockFile, s.root / "fusefat")) return state.SkipWithError("fusefat does not mount");
      u = SmallFiles(other.folder, round++, kFusefatSmallFiles);
    }
    if (s.binding->DismountDrive(kLetter) != 0 || Login(s) != 0) return state.SkipWithError("no login again");
    MountRecord record;
    if (!ReadMountRecord(MachineRoot(s.root), kLetter, &record) || record.driver != "kelvara-fat")
      return state.SkipWithError("the letter came back without our file system");
    if (f <= 0 || u <= 0) return state.SkipWithError("a small-file pass failed");
    fat.push_back(kSmallFiles / f);
    fusefat.push_back(kFusefatSmallFiles / u);
    ratio.push_back((kSmallFiles / f) / (kFusefatSmallFiles / u));
    state.SetIterationTime(f);
  }
  state.counters["fat_files"] = kSmallFiles;
  state.counters["fusefat_files"] = kFusefatSmallFiles;
  state.counters["fat_files_per_s"] = Median(fat);
  state.counters["fusefat_files_per_s"] = Median(fusefat);
  state.counters["ratio"] = Median(ratio);
}

BENCHMARK(BM_SequentialWriteThroughFat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SequentialReadThroughFat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SequentialWriteThroughRemount)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SequentialReadThroughRemount)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SmallFilesAgainstFusefat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void TearDown() {
  if (gSetUp) TearDownBenchMachine();
}

}  // namespace
}  // namespace kelvara

int main(int argc, char** argv) { return kelvara::RunBenchmarksThen(argc, argv, kelvara::TearDown); }
