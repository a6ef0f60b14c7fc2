// The mounted secure volume's speed: sequential reads and writes of 256 MiB and 4 KiB random
// reads (one reader, and four at once) through the driver's FUSE block file (every sector through the sector cipher), AES
// (cipher 4) and ARIA (cipher 1), each measured against the same transfers on the raw image in
// the same run. Needs root and FUSE; the machine root is a fresh temporary folder. The file
// system of the letter is taken off first, so the block file is written without a file system
// caching over it.
//
// Fair comparison: both sides move the same sectors of the same image file, and both go through
// its page cache. Before any figure is taken the region is filled with data (a freshly made
// image is sparse, and reading a hole only zeroes memory) and read once, so neither side pays
// for cold pages or reads holes. The block file of a read-write login keeps its pages in the
// kernel's cache; they are dropped before every read of it, so that every read reaches the
// backend and passes the cipher, which is the cost being measured (a sequential reader's next
// span is deciphered ahead, while the reply to the last one goes out).
// Writes on both sides end with fdatasync, so both put their 256 MiB on the disk under the
// image. Transfers use page-aligned buffers, as a reader that cares for speed (dd, a loop
// device, an O_DIRECT user) does; the same buffers serve both sides. The two sides take turns
// going first, and the counters are medians of the iterations (ratio = median of the
// per-iteration ratios volume/raw).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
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
#include "bench_support.h"

namespace kelvara {
namespace {

using namespace driver;

constexpr uint64_t kTransfer = 256ull << 20;
constexpr uint64_t kPartitionStart = 1ull << 20;
constexpr uint64_t kPartitionLength = kTransfer + (2ull << 20);
constexpr size_t kChunk = kBenchChunk;
// The first data sector of the volume on the image (one sector after the key check sector).
constexpr uint64_t kDataStart = kPartitionStart + 0x100000;

BenchMachine& Machine() { return SharedBenchMachine(); }

// A secure volume of the cipher on its own disk, mounted on letter, its file system taken off.
struct Volume {
  uint32_t disk = 0;
  char letter = 0;
  std::filesystem::path image;
  std::filesystem::path blockFile;
  uint8_t key[32] = {};
};

bool MakeVolume(uint8_t cipher, char letter, Volume* out) {
  BenchMachine& s = Machine();
  uint32_t disk = 0;
  uint8_t block[128];
  if (!MakeLoggedInSecureVolume(s, kPartitionStart + kPartitionLength + (1ull << 20), kPartitionStart,
                                kPartitionLength, cipher, letter, &disk, block))
    return false;
  if (DismountLetter(letter) != ERROR_SUCCESS) return false;
  if (UnwrapDriverKey(block, out->key) != kResultOk) return false;
  out->disk = disk;
  out->letter = letter;
  out->image = VirtualDisks(MachineRoot(s.root)).ImagePath(disk);
  out->blockFile = BlockFileFolder(MachineRoot(s.root), letter) / kBlockFileName;
  return FillAndCacheRegion(out->image, kDataStart, kTransfer);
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

// Seconds for 256 MiB in transfers of chunk bytes at offset base of the file.
double Sequential(const std::filesystem::path& file, uint64_t base, bool write, size_t chunk = kChunk) {
  return SequentialSeconds(file, base, kTransfer, write, chunk);
}

// The same through the block file, none of its pages cached when a read starts.
double SequentialThroughVolume(const Volume& v, bool write, size_t chunk = kChunk) {
  if (!write && !DropCachedPages(v.blockFile)) return -1;
  return Sequential(v.blockFile, 0, write, chunk);
}

// Seconds for count 4 KiB reads at random places of the first 256 MiB from base, shared out
// over `threads` threads, each with a descriptor of its own.
double RandomReads(const std::filesystem::path& file, uint64_t base, int count, int threads = 1) {
  std::atomic<bool> failed{false};
  auto worker = [&](int index, int reads) {
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return void(failed = true);
    std::mt19937_64 rng(42 + index);
    AlignedBuffer buffer(4096, 0);
    for (int i = 0; i < reads && !failed; ++i) {
      uint64_t at = base + (rng() % (kTransfer / 4096)) * 4096;
      if (::pread(fd, buffer.data(), 4096, static_cast<off_t>(at)) != 4096) failed = true;
    }
    ::close(fd);
  };
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t, count / threads);
  for (auto& t : pool) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return failed ? -1 : seconds;
}

// Runs one raw and one volume measurement per iteration, taking turns at going first, and
// reports the medians of the rates and of the per-iteration ratios.
template <typename Measure>
void Compare(benchmark::State& state, Measure measure, double units, const char* unitName) {
  std::vector<double> raw, volume, ratio;
  bool rawFirst = true;
  for (auto _ : state) {
    double r = 0, v = 0;
    if (rawFirst) r = measure(true), v = measure(false);
    else v = measure(false), r = measure(true);
    rawFirst = !rawFirst;
    if (r <= 0 || v <= 0) return state.SkipWithError("a transfer failed");
    raw.push_back(units / r);
    volume.push_back(units / v);
    ratio.push_back(r / v);
    state.SetIterationTime(v);
  }
  state.counters[std::string("volume_") + unitName] = Median(volume);
  state.counters[std::string("raw_") + unitName] = Median(raw);
  state.counters["ratio"] = Median(ratio);
}

void Transfer(benchmark::State& state, uint8_t cipher, bool write, size_t chunk = kChunk) {
  if (!Machine().ok) return state.SkipWithError(Machine().why.c_str());
  Volume* v = VolumeFor(cipher);
  if (!v) return state.SkipWithError("the volume could not be made and mounted");
  Compare(
      state,
      [&](bool raw) {
        return raw ? Sequential(v->image, kDataStart, write, chunk) : SequentialThroughVolume(*v, write, chunk);
      },
      static_cast<double>(kTransfer) / (1 << 20), "MBps");
  state.SetBytesProcessed(static_cast<int64_t>(kTransfer) * state.iterations());
}

void RandomRead(benchmark::State& state, uint8_t cipher, int threads) {
  if (!Machine().ok) return state.SkipWithError(Machine().why.c_str());
  Volume* v = VolumeFor(cipher);
  if (!v) return state.SkipWithError("the volume could not be made and mounted");
  constexpr int kCount = 20000;
  Compare(
      state,
      [&](bool raw) {
        if (raw) return RandomReads(v->image, kDataStart, kCount, threads);
        return DropCachedPages(v->blockFile) ? RandomReads(v->blockFile, 0, kCount, threads) : -1;
      },
      kCount, "reads_per_s");
}

// The decrypting backend alone, without FUSE, in the 1 MiB requests the kernel sends for the
// reader's 1 MiB transfers, in one call or through the block file's byte layer (which cuts the
// request into pieces that run side by side): where the block file's time goes.
void BackendRead(benchmark::State& state, uint8_t cipher, bool inPieces) {
  if (!Machine().ok) return state.SkipWithError(Machine().why.c_str());
  Volume* v = VolumeFor(cipher);
  if (!v) return state.SkipWithError("the volume could not be made and mounted");
  std::unique_ptr<PhysicalDrive> drive;
  if (PhysicalDrive::Open(v->disk, kDriveRead, &drive) != ERROR_SUCCESS) return state.SkipWithError("no disk");
  MountParameters p;
  p.diskNumber = v->disk;
  p.regionStart = kDataStart - 512;
  p.dataLength = kPartitionLength - 0x100000;
  p.cipherId = cipher;
  p.readOnly = true;
  p.key = v->key;
  std::unique_ptr<SecureSectorBackend> backend;
  if (SecureSectorBackend::Open(std::move(drive), p, &backend) != 0) return state.SkipWithError("no backend");
  AlignedBuffer buffer(kChunk, 0);
  BlockFileIo io(backend.get());
  auto backendPass = [&]() -> double {
    auto start = std::chrono::steady_clock::now();
    for (uint64_t done = 0; done < kTransfer; done += kChunk)
      if (inPieces ? io.Read(done, buffer.data(), kChunk) != static_cast<ssize_t>(kChunk)
                   : backend->ReadSectors(done, buffer.data(), kChunk) != ERROR_SUCCESS)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  Compare(
      state, [&](bool raw) { return raw ? Sequential(v->image, kDataStart, false) : backendPass(); },
      static_cast<double>(kTransfer) / (1 << 20), "MBps");
  state.SetBytesProcessed(static_cast<int64_t>(kTransfer) * state.iterations());
}

void BM_BackendReadAes(benchmark::State& s) { BackendRead(s, 4, false); }
void BM_BackendReadAria(benchmark::State& s) { BackendRead(s, 1, false); }
void BM_BackendReadInPiecesAes(benchmark::State& s) { BackendRead(s, 4, true); }
void BM_BackendReadInPiecesAria(benchmark::State& s) { BackendRead(s, 1, true); }
void BM_SequentialReadAes(benchmark::State& s) { Transfer(s, 4, false); }
void BM_SequentialWriteAes(benchmark::State& s) { Transfer(s, 4, true); }
// In the 128 KiB reads that ntfs-3g makes of the block file, one after the other.
void BM_SequentialRead128KAes(benchmark::State& s) { Transfer(s, 4, false, 128 * 1024); }
void BM_SequentialReadAria(benchmark::State& s) { Transfer(s, 1, false); }
void BM_SequentialWriteAria(benchmark::State& s) { Transfer(s, 1, true); }
void BM_RandomRead4KAes(benchmark::State& s) { RandomRead(s, 4, 1); }
void BM_RandomRead4KAria(benchmark::State& s) { RandomRead(s, 1, 1); }
// Four readers at once, as a file system driver with several callers (or a loop device) makes.
void BM_RandomRead4KAes4Readers(benchmark::State& s) { RandomRead(s, 4, 4); }

BENCHMARK(BM_BackendReadAes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BackendReadAria)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BackendReadInPiecesAes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BackendReadInPiecesAria)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SequentialReadAes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);
BENCHMARK(BM_SequentialWriteAes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);
BENCHMARK(BM_SequentialRead128KAes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);
BENCHMARK(BM_SequentialReadAria)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);
BENCHMARK(BM_SequentialWriteAria)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);
BENCHMARK(BM_RandomRead4KAes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RandomRead4KAria)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RandomRead4KAes4Readers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kelvara

int main(int argc, char** argv) { return kelvara::RunBenchmarksThen(argc, argv, kelvara::TearDownBenchMachine); }
