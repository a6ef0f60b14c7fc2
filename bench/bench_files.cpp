// What a user waits for with files on a logged-in secure volume: a 256 MiB file copied in (ending
// with fsync, as `dd conv=fsync` does), the same file read back after a fresh login (logout and
// login, so that nothing of the volume is cached), and 2000 files of 4 KiB made in 20 folders, as
// an untar makes them, ending with a sync. Each is measured against the same operation on the
// folder that holds the volume's image, in the same run, on an NTFS volume (ntfs-3g over the
// driver's block file) and a FAT32 one (served by the driver itself); and, as the ceiling ntfs-3g
// itself allows, on an NTFS file system in a plain image file in the same folder, mounted by
// ntfs-3g with the options a letter gets.
//
// The volumes are 8 GiB (sparse), the size of a secure volume on a USB disk. Below 4 GiB ntfs-3g
// never asks the kernel for big writes (its cluster allocator could fail a 128 KiB write on a
// nearly full small volume), so every write reaches it as 4 KiB; the "Under4GiB" rows show what
// that costs on a 640 MiB volume, on the secure volume and on the plain image alike.
//
// Fair comparison: both sides write the same bytes with the same calls; a cold read is cold on
// both sides (the reference file's pages and the volume's image pages are dropped from the page
// cache before it). The two sides take turns going first; the counters are the medians of the
// iterations (ratio = median of the per-iteration ratios, reference time / volume time). Needs
// root and FUSE; the machine root is a fresh temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/format_tool.h"
#include "platform/mount_backends.h"
#include "platform/mount_manager.h"
#include "bench_support.h"

extern char** environ;

namespace kelvara {
namespace {

constexpr uint64_t kLargeFile = 256ull << 20;
constexpr int kSmallFolders = 20;
constexpr int kSmallFilesPerFolder = 100;
constexpr int kSmallFiles = kSmallFolders * kSmallFilesPerFolder;
constexpr size_t kSmallFileBytes = 4096;
constexpr uint64_t kPartitionStart = 1ull << 20;
constexpr uint64_t kVolumeLength = 8ull << 30;
constexpr uint64_t kSmallVolumeLength = 640ull << 20;
constexpr uint64_t kHeaderLength = 0x100000;

using Clock = std::chrono::steady_clock;
double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The bytes every large write puts down: random, so no layer can make them smaller.
const std::vector<uint8_t>& Payload() {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kBenchChunk);
    std::mt19937_64 rng(11);
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t word = rng();
      std::memcpy(b.data() + i, &word, 8);
    }
    return b;
  }();
  return bytes;
}

// Seconds to write the large file anew in 1 MiB writes and fsync it, or -1.
double WriteLargeFile(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  ::sync();
  auto start = Clock::now();
  int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = true;
  for (uint64_t done = 0; ok && done < kLargeFile; done += kBenchChunk)
    ok = ::write(fd, Payload().data(), kBenchChunk) == static_cast<ssize_t>(kBenchChunk);
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  double seconds = SecondsSince(start);
  return ok ? seconds : -1;
}

// Seconds to read the whole large file in 1 MiB reads (checking its bytes), or -1.
double ReadLargeFile(const std::filesystem::path& file) {
  std::vector<uint8_t> buffer(kBenchChunk);
  auto start = Clock::now();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint64_t total = 0;
  bool same = true;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0; total += static_cast<uint64_t>(n))
    same = same && n == static_cast<ssize_t>(kBenchChunk) && std::memcmp(buffer.data(), Payload().data(), 64) == 0;
  ::close(fd);
  double seconds = SecondsSince(start);
  return same && total == kLargeFile ? seconds : -1;
}

// Seconds to make 2000 files of 4 KiB in 20 new folders under folder, then sync the file system
// (syncfs, and an fsync of the folder: the one a FUSE file system driver such as ntfs-3g is told
// of), or -1.
double MakeSmallFiles(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  ::sync();
  std::vector<uint8_t> data(kSmallFileBytes, 0x3C);
  auto start = Clock::now();
  if (::mkdir(folder.c_str(), 0755) != 0) return -1;
  bool ok = true;
  for (int d = 0; ok && d < kSmallFolders; ++d) {
    std::filesystem::path sub = folder / ("d" + std::to_string(d));
    ok = ::mkdir(sub.c_str(), 0755) == 0;
    for (int f = 0; ok && f < kSmallFilesPerFolder; ++f) {
      std::filesystem::path name = sub / ("f" + std::to_string(f) + ".txt");
      int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      ok = fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
      if (fd >= 0) ok = ::close(fd) == 0 && ok;
    }
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dir >= 0 && ::syncfs(dir) == 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  double seconds = SecondsSince(start);
  return ok ? seconds : -1;
}

// One place files go: a letter of a secure volume, or ntfs-3g on a plain image.
struct Target {
  bool ok = false;
  std::string why;
  std::filesystem::path files;      // where the files go
  std::filesystem::path image;      // the image the volume lives in
  std::filesystem::path reference;  // the folder holding the image: the reference side's files
  std::function<bool()> relogin;    // logout and login again, with the image's pages dropped
};

std::filesystem::path LetterFolder(char letter) {
  return MachineRoot(SharedBenchMachine().root).DriveMountPoint(letter);
}

// A secure volume (AES) of partitionLength bytes logged in on letter and formatted with the file
// system (FORMAT.COM's name for it).
Target MakeSecureTarget(char letter, const char* fileSystem, uint64_t partitionLength) {
  Target t;
  BenchMachine& s = SharedBenchMachine();
  if (!s.ok) return t.why = s.why, t;
  uint32_t disk = 0;
  static uint8_t blocks[26][128];
  uint8_t* block = blocks[letter - 'A'];
  uint64_t diskSize = kPartitionStart + partitionLength + (1ull << 20);
  if (!MakeLoggedInSecureVolume(s, diskSize, kPartitionStart, partitionLength, 4, letter, &disk, block))
    return t.why = "the secure volume could not be made and logged in", t;
  std::string drive = std::string(1, letter) + ":";
  if (RunFormatTool({drive, std::string("/FS:") + fileSystem, "/Q", "/X", "/Y"}) != kFormatExitOk)
    return t.why = std::string("FORMAT.COM could not format the volume ") + fileSystem, t;
  t.files = LetterFolder(letter);
  t.image = VirtualDisks(MachineRoot(s.root)).ImagePath(disk);
  t.reference = t.image.parent_path() / (std::string("reference-") + letter);
  std::filesystem::create_directories(t.reference);
  t.relogin = [letter, disk, block, partitionLength, image = t.image] {
    BenchMachine& m = SharedBenchMachine();
    if (m.binding.DismountDrive(letter) != 0) return false;
    DropCachedPages(image);
    return m.binding.MountVolume(disk, letter, block, kPartitionStart + kHeaderLength - 512,
                                 partitionLength - kHeaderLength, 0, 512) == 0;
  };
  t.ok = true;
  return t;
}

// ntfs-3g on a plain image file: started as a letter's would be, ended by unmounting.
struct PlainNtfs {
  std::filesystem::path image, folder;
  pid_t pid = 0;
  bool Start() {
    std::string options = NtfsDriverOptions(false);
    std::vector<std::string> args = {"ntfs-3g", "-o", options, image.string(), folder.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, "ntfs-3g", nullptr, nullptr, argv.data(), environ) != 0) return false;
    for (int i = 0; i < 1000 && !IsMountPoint(folder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return IsMountPoint(folder);
  }
  bool Stop() {
    if (!pid) return true;
    bool ok = UnmountFolder(folder, false) == ERROR_SUCCESS;
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = 0;
    return ok;
  }
};

PlainNtfs gPlain[2];

// ntfs-3g on a plain image of the size of a volume's data area, named name.
Target MakePlainNtfsTarget(PlainNtfs& plain, const char* name, uint64_t partitionLength) {
  Target t;
  BenchMachine& s = SharedBenchMachine();
  if (!s.ok) return t.why = s.why, t;
  std::filesystem::path images = VirtualDisks(MachineRoot(s.root)).ImagePath(0).parent_path();
  std::filesystem::create_directories(images);
  plain.image = images / (std::string(name) + ".img");
  plain.folder = s.root / name;
  std::filesystem::create_directories(plain.folder);
  int fd = ::open(plain.image.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(partitionLength - kHeaderLength)) != 0)
    return t.why = "no plain image", t;
  ::close(fd);
  std::string command = "mkfs.ntfs -F -Q -q " + plain.image.string() + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return t.why = "mkfs.ntfs failed on the plain image", t;
  if (!plain.Start()) return t.why = "ntfs-3g did not mount the plain image", t;
  t.files = plain.folder;
  t.image = plain.image;
  t.reference = images / (std::string("reference-") + name);
  std::filesystem::create_directories(t.reference);
  t.relogin = [&plain] {
    if (!plain.Stop()) return false;
    DropCachedPages(plain.image);
    return plain.Start();
  };
  t.ok = true;
  return t;
}

enum class Kind { kNtfs, kFat32, kPlainNtfs, kNtfsUnder4GiB, kPlainNtfsUnder4GiB, kCount };

Target& TargetFor(Kind kind) {
  constexpr int kKinds = static_cast<int>(Kind::kCount);
  static Target targets[kKinds];
  static bool made[kKinds] = {};
  int i = static_cast<int>(kind);
  if (!made[i]) {
    made[i] = true;
    switch (kind) {
      case Kind::kNtfs: targets[i] = MakeSecureTarget('N', "NTFS", kVolumeLength); break;
      case Kind::kFat32: targets[i] = MakeSecureTarget('F', "FAT32", kVolumeLength); break;
      case Kind::kPlainNtfs: targets[i] = MakePlainNtfsTarget(gPlain[0], "plain-ntfs", kVolumeLength); break;
      case Kind::kNtfsUnder4GiB: targets[i] = MakeSecureTarget('S', "NTFS", kSmallVolumeLength); break;
      default: targets[i] = MakePlainNtfsTarget(gPlain[1], "plain-ntfs-small", kSmallVolumeLength); break;
    }
  }
  return targets[i];
}

// Runs one reference and one volume measurement per iteration, taking turns at going first, and
// reports the medians of the rates and of the per-iteration ratios. measure(reference) answers
// seconds, or -1 for a failure.
template <typename Measure>
void Compare(benchmark::State& state, Measure measure, double units, const char* unitName) {
  std::vector<double> reference, volume, ratio;
  bool referenceFirst = true;
  for (auto _ : state) {
    double r = 0, v = 0;
    if (referenceFirst) r = measure(true), v = measure(false);
    else v = measure(false), r = measure(true);
    referenceFirst = !referenceFirst;
    if (r <= 0 || v <= 0) return state.SkipWithError(r <= 0 ? "the reference side failed" : "the volume side failed");
    reference.push_back(units / r);
    volume.push_back(units / v);
    ratio.push_back(r / v);
    state.SetIterationTime(v);
  }
  state.counters[std::string("volume_") + unitName] = Median(volume);
  state.counters[std::string("folder_") + unitName] = Median(reference);
  state.counters["ratio"] = Median(ratio);
}

constexpr double kLargeMiB = static_cast<double>(kLargeFile) / (1 << 20);

void LargeWrite(benchmark::State& state, Kind kind) {
  Target& t = TargetFor(kind);
  if (!t.ok) return state.SkipWithError(t.why.c_str());
  Compare(
      state, [&](bool ref) { return WriteLargeFile((ref ? t.reference : t.files) / "large.bin"); }, kLargeMiB, "MBps");
}

void LargeReadAfterLogin(benchmark::State& state, Kind kind) {
  Target& t = TargetFor(kind);
  if (!t.ok) return state.SkipWithError(t.why.c_str());
  for (const auto& folder : {t.reference, t.files})
    if (!std::filesystem::exists(folder / "large.bin") && WriteLargeFile(folder / "large.bin") < 0)
      return state.SkipWithError("the large file could not be written");
  Compare(
      state,
      [&](bool ref) {
        if (ref) DropCachedPages(t.reference / "large.bin");
        else if (!t.relogin()) return -1.0;
        // Nobody's dirty pages go to the disk during the read (a machine may keep them for
        // minutes, and their writeback competes with the read's).
        ::sync();
        return ReadLargeFile((ref ? t.reference : t.files) / "large.bin");
      },
      kLargeMiB, "MBps");
}

void SmallFiles(benchmark::State& state, Kind kind) {
  Target& t = TargetFor(kind);
  if (!t.ok) return state.SkipWithError(t.why.c_str());
  Compare(
      state, [&](bool ref) { return MakeSmallFiles((ref ? t.reference : t.files) / "small"); }, kSmallFiles,
      "files_per_s");
}

void BM_LargeFileWriteFsyncNtfs(benchmark::State& s) { LargeWrite(s, Kind::kNtfs); }
void BM_LargeFileReadAfterLoginNtfs(benchmark::State& s) { LargeReadAfterLogin(s, Kind::kNtfs); }
void BM_SmallFilesNtfs(benchmark::State& s) { SmallFiles(s, Kind::kNtfs); }
void BM_LargeFileWriteFsyncFat32(benchmark::State& s) { LargeWrite(s, Kind::kFat32); }
void BM_LargeFileReadAfterLoginFat32(benchmark::State& s) { LargeReadAfterLogin(s, Kind::kFat32); }
void BM_SmallFilesFat32(benchmark::State& s) { SmallFiles(s, Kind::kFat32); }
// The ceiling: ntfs-3g alone, on an unencrypted image in the same folder.
void BM_LargeFileWriteFsyncPlainNtfsImage(benchmark::State& s) { LargeWrite(s, Kind::kPlainNtfs); }
void BM_LargeFileReadAfterLoginPlainNtfsImage(benchmark::State& s) { LargeReadAfterLogin(s, Kind::kPlainNtfs); }
void BM_SmallFilesPlainNtfsImage(benchmark::State& s) { SmallFiles(s, Kind::kPlainNtfs); }
// What ntfs-3g's 4 KiB writes cost below 4 GiB, secure and plain.
void BM_LargeFileWriteFsyncNtfsUnder4GiB(benchmark::State& s) { LargeWrite(s, Kind::kNtfsUnder4GiB); }
void BM_LargeFileWriteFsyncPlainNtfsImageUnder4GiB(benchmark::State& s) { LargeWrite(s, Kind::kPlainNtfsUnder4GiB); }

#define FILES_BENCHMARK(name) BENCHMARK(name)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)
FILES_BENCHMARK(BM_LargeFileWriteFsyncNtfs);
FILES_BENCHMARK(BM_LargeFileReadAfterLoginNtfs);
FILES_BENCHMARK(BM_SmallFilesNtfs);
FILES_BENCHMARK(BM_LargeFileWriteFsyncFat32);
FILES_BENCHMARK(BM_LargeFileReadAfterLoginFat32);
FILES_BENCHMARK(BM_SmallFilesFat32);
FILES_BENCHMARK(BM_LargeFileWriteFsyncPlainNtfsImage);
FILES_BENCHMARK(BM_LargeFileReadAfterLoginPlainNtfsImage);
FILES_BENCHMARK(BM_SmallFilesPlainNtfsImage);
FILES_BENCHMARK(BM_LargeFileWriteFsyncNtfsUnder4GiB);
FILES_BENCHMARK(BM_LargeFileWriteFsyncPlainNtfsImageUnder4GiB);

void TearDown() {
  for (PlainNtfs& plain : gPlain) plain.Stop();
  TearDownBenchMachine();
}

}  // namespace
}  // namespace kelvara

int main(int argc, char** argv) { return kelvara::RunBenchmarksThen(argc, argv, kelvara::TearDown); }
