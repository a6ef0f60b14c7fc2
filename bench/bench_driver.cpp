// The mounted secure volume's speed: sequential reads and writes of 256 MiB and 4 KiB random
// reads through the driver's FUSE block file (every sector through the sector cipher), AES
// (cipher 4) and ARIA (cipher 1), each measured against the same transfers on the raw image in
// the same run. Needs root and FUSE; the machine root is a fresh temporary folder. The file
// system of the letter is taken off first, so the block file is written without a file system
// caching over it. Both sides read through the page cache of the image file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "driver/secure_sector_backend.h"
#include "driverctl/driver_binding.h"
#include "driverctl/volume_formatter.h"
#include "platform/fuse_block_file.h"
#include "platform/machine_root.h"
#include "platform/mount_backends.h"
#include "platform/mount_manager.h"
#include "platform/physical_drive.h"
#include "platform/service_manager.h"
#include "platform/virtual_disk.h"
#include "securevol/secure_header.h"

namespace kelvara {
namespace {

using namespace driver;

constexpr uint64_t kTransfer = 256ull << 20;
constexpr uint64_t kPartitionStart = 1ull << 20;
constexpr uint64_t kPartitionLength = kTransfer + (2ull << 20);
constexpr size_t kChunk = 1 << 20;

struct Setup {
  bool ok = false;
  std::string why;
  std::filesystem::path root;
  std::filesystem::path image;
  DriverBinding binding;
};

std::filesystem::path BuildDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

bool gSetUp = false;

Setup& Machine() {
  static Setup s;
  if (gSetUp) return s;
  gSetUp = true;
  if (::geteuid() != 0) return s.why = "needs root", s;
  if (!FuseAvailable(&s.why)) return s;
  char pattern[] = "/tmp/kelvara-bench-XXXXXX";
  if (!mkdtemp(pattern)) return s.why = "no temporary folder", s;
  s.root = pattern;
  setenv("KELVARA_ROOT", pattern, 1);
  MachineRoot root(s.root);
  root.EnsureLayout();
  std::error_code ec;
  std::filesystem::path build = BuildDir();
  for (const char* sys : {"NorvaultNI.sys", "Norvault.sys"})
    std::filesystem::copy_file(build / "src/driver" / sys, root.DriversDir() / sys, ec);
  for (const char* dll : {"NorvaultNI.dll", "Norvault.dll"})
    std::filesystem::copy_file(build / "src/driverctl/library" / dll, DriverBinding::LibraryFolder() / dll, ec);
  if (ec) return s.why = "driver files missing in " + build.string(), s;
  if (!s.binding.EnsureBound()) return s.why = "libraries do not bind", s;
  s.binding.StartServices();
  if (s.binding.VersionNI() != 261) return s.why = "driver does not start", s;
  s.ok = true;
  return s;
}

// A secure volume of the cipher on its own disk, mounted on letter, its file system taken off.
struct Volume {
  uint32_t disk = 0;
  char letter = 0;
  std::filesystem::path blockFile;
  uint8_t key[32] = {};
};

bool MakeVolume(uint8_t cipher, char letter, Volume* out) {
  Setup& s = Machine();
  VirtualDiskSpec spec;
  spec.sizeBytes = kPartitionStart + kPartitionLength + (1ull << 20);
  uint32_t disk = 0;
  if (VirtualDisks(MachineRoot(s.root)).Create(spec, -1, &disk) != ERROR_SUCCESS) return false;
  s.image = VirtualDisks(MachineRoot(s.root)).ImagePath(disk);
  std::unique_ptr<PhysicalDrive> drive;
  if (PhysicalDrive::Open(disk, kDriveReadWrite, &drive) != ERROR_SUCCESS) return false;
  char password[] = "bench";
  uint8_t block[128];
  WinError error = 0;
  if (!CreateSecureHeader(disk, drive.get(), spec.sizeBytes, kPartitionStart, kPartitionLength, "", password, cipher, 0,
                          512, &error, block, nullptr, FormatVolume))
    return false;
  drive.reset();
  if (s.binding.MountVolume(disk, letter, block, kPartitionStart + 0x100000 - 512, kPartitionLength - 0x100000, 0,
                            512) != 0)
    return false;
  if (DismountLetter(letter) != ERROR_SUCCESS) return false;
  if (UnwrapDriverKey(block, out->key) != kResultOk) return false;
  out->disk = disk;
  out->letter = letter;
  out->blockFile = BlockFileFolder(MachineRoot(s.root), letter) / kBlockFileName;
  return true;
}

Volume* VolumeFor(uint8_t cipher) {
  static Volume aes, aria;
  static bool madeAes = false, madeAria = false;
  Volume* v = cipher == 4 ? &aes : &aria;
  bool& made = cipher == 4 ? madeAes : madeAria;
  if (!made) {
    made = true;
    if (!MakeVolume(cipher, cipher == 4 ? 'R' : 'S', v)) v->letter = 0;
  }
  return v->letter ? v : nullptr;
}

// Seconds for 256 MiB in 1 MiB transfers at offset base of the file.
double Sequential(const std::filesystem::path& file, uint64_t base, bool write) {
  int fd = ::open(file.c_str(), write ? O_WRONLY : O_RDONLY);
  if (fd < 0) return -1;
  std::vector<uint8_t> buffer(kChunk, 0x5A);
  auto start = std::chrono::steady_clock::now();
  for (uint64_t done = 0; done < kTransfer; done += kChunk) {
    ssize_t n = write ? ::pwrite(fd, buffer.data(), kChunk, static_cast<off_t>(base + done))
                      : ::pread(fd, buffer.data(), kChunk, static_cast<off_t>(base + done));
    if (n != static_cast<ssize_t>(kChunk)) {
      ::close(fd);
      return -1;
    }
  }
  if (write) ::fdatasync(fd);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return seconds;
}

double RandomReads(const std::filesystem::path& file, uint64_t base, int count) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::mt19937_64 rng(42);
  std::vector<uint8_t> buffer(4096);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    uint64_t at = base + (rng() % (kTransfer / 4096)) * 4096;
    if (::pread(fd, buffer.data(), 4096, static_cast<off_t>(at)) != 4096) {
      ::close(fd);
      return -1;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return seconds;
}

void Transfer(benchmark::State& state, uint8_t cipher, bool write) {
  if (!Machine().ok) return state.SkipWithError(Machine().why.c_str());
  Volume* v = VolumeFor(cipher);
  if (!v) return state.SkipWithError("the volume could not be made and mounted");
  uint64_t rawBase = kPartitionStart + 0x100000;  // the same sectors on the image
  double fuseTotal = 0, rawTotal = 0;
  for (auto _ : state) {
    double raw = Sequential(Machine().image, rawBase, write);
    double fuse = Sequential(v->blockFile, 0, write);
    if (raw < 0 || fuse < 0) return state.SkipWithError("a transfer failed");
    rawTotal += raw;
    fuseTotal += fuse;
    state.SetIterationTime(fuse);
  }
  double mb = static_cast<double>(kTransfer) / (1 << 20) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(kTransfer) * state.iterations());
  state.counters["volume_MBps"] = mb / fuseTotal;
  state.counters["raw_MBps"] = mb / rawTotal;
  state.counters["ratio"] = rawTotal / fuseTotal;
}

void RandomRead(benchmark::State& state, uint8_t cipher) {
  if (!Machine().ok) return state.SkipWithError(Machine().why.c_str());
  Volume* v = VolumeFor(cipher);
  if (!v) return state.SkipWithError("the volume could not be made and mounted");
  constexpr int kCount = 20000;
  double fuseTotal = 0, rawTotal = 0;
  for (auto _ : state) {
    double raw = RandomReads(Machine().image, kPartitionStart + 0x100000, kCount);
    double fuse = RandomReads(v->blockFile, 0, kCount);
    if (raw < 0 || fuse < 0) return state.SkipWithError("a read failed");
    rawTotal += raw;
    fuseTotal += fuse;
    state.SetIterationTime(fuse);
  }
  double n = static_cast<double>(kCount) * static_cast<double>(state.iterations());
  state.counters["volume_reads_per_s"] = n / fuseTotal;
  state.counters["raw_reads_per_s"] = n / rawTotal;
  state.counters["ratio"] = rawTotal / fuseTotal;
}

// The decrypting backend alone, without FUSE, in the 128 KiB requests the kernel sends: where
// the block file's time goes.
void BackendRead(benchmark::State& state, uint8_t cipher) {
  if (!Machine().ok) return state.SkipWithError(Machine().why.c_str());
  Volume* v = VolumeFor(cipher);
  if (!v) return state.SkipWithError("the volume could not be made and mounted");
  std::unique_ptr<PhysicalDrive> drive;
  if (PhysicalDrive::Open(v->disk, kDriveRead, &drive) != ERROR_SUCCESS) return state.SkipWithError("no disk");
  MountParameters p;
  p.diskNumber = v->disk;
  p.regionStart = kPartitionStart + 0x100000 - 512;
  p.dataLength = kPartitionLength - 0x100000;
  p.cipherId = cipher;
  p.readOnly = true;
  p.key = v->key;
  std::unique_ptr<SecureSectorBackend> backend;
  if (SecureSectorBackend::Open(std::move(drive), p, &backend) != 0) return state.SkipWithError("no backend");
  constexpr uint32_t kRequest = 128 * 1024;
  std::vector<uint8_t> buffer(kRequest);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (uint64_t done = 0; done < kTransfer; done += kRequest)
      if (backend->ReadSectors(done, buffer.data(), kRequest) != ERROR_SUCCESS) return state.SkipWithError("read");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(kTransfer) * state.iterations());
}

void BM_BackendReadAes(benchmark::State& s) { BackendRead(s, 4); }
void BM_BackendReadAria(benchmark::State& s) { BackendRead(s, 1); }
void BM_SequentialReadAes(benchmark::State& s) { Transfer(s, 4, false); }
void BM_SequentialWriteAes(benchmark::State& s) { Transfer(s, 4, true); }
void BM_SequentialReadAria(benchmark::State& s) { Transfer(s, 1, false); }
void BM_SequentialWriteAria(benchmark::State& s) { Transfer(s, 1, true); }
void BM_RandomRead4KAes(benchmark::State& s) { RandomRead(s, 4); }
void BM_RandomRead4KAria(benchmark::State& s) { RandomRead(s, 1); }

BENCHMARK(BM_BackendReadAes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BackendReadAria)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SequentialReadAes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SequentialWriteAes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SequentialReadAria)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SequentialWriteAria)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RandomRead4KAes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RandomRead4KAria)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Takes the volumes and drivers down and removes the temporary machine root.
struct Teardown {
  ~Teardown() {
    if (!gSetUp) return;
    Setup& s = Machine();
    if (s.root.empty()) return;
    s.binding.DismountAll(0xFFFFFFFF);
    ServiceManager manager{MachineRoot(s.root)};
    ServiceStatus st;
    for (const char* name : {"NorvaultNI", "Norvault"}) manager.Stop(name, &st);
    s.binding.Unload();
    std::error_code ec;
    std::filesystem::remove_all(s.root, ec);
  }
};

}  // namespace
}  // namespace kelvara

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    kelvara::Teardown teardown;
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
