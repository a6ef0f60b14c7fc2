// What the benchmarks share: the driver package of this build started in a temporary machine
// root and taken down again, a secure volume made on a virtual disk and logged in, a virtual disk
// with one secure-volume partition (MBR type 0x12), a loopback control-connection login to a
// remote server, and the sequential transfers and medians that the block-file benchmarks compare.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "driverctl/driver_binding.h"
#include "driverctl/volume_formatter.h"
#include "platform/drive_layout.h"
#include "platform/fuse_block_file.h"
#include "platform/machine_root.h"
#include "platform/mount_backends.h"
#include "platform/physical_drive.h"
#include "platform/service_manager.h"
#include "platform/virtual_disk.h"
#include "remote/remote_auth.h"
#include "remote/remote_protocol.h"
#include "securevol/random_source.h"
#include "securevol/secure_header.h"

namespace kelvara {

// The build folder: benchmarks live in <build>/bench.
inline std::filesystem::path BenchBuildDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// Copies both drivers and both libraries of this build into the machine root, binds the
// libraries and starts the services. Empty, or why not.
inline std::string StartBenchDrivers(const MachineRoot& root, driver::DriverBinding* binding) {
  std::error_code ec;
  const std::filesystem::path build = BenchBuildDir();
  for (const char* sys : {"NorvaultNI.sys", "Norvault.sys"})
    std::filesystem::copy_file(build / "src/driver" / sys, root.DriversDir() / sys, ec);
  for (const char* dll : {"NorvaultNI.dll", "Norvault.dll"})
    std::filesystem::copy_file(build / "src/driverctl/library" / dll, driver::DriverBinding::LibraryFolder() / dll, ec);
  if (ec) return "driver files missing in " + build.string();
  if (!binding->EnsureBound()) return "libraries do not bind";
  binding->StartServices();
  if (binding->VersionNI() != 261) return "driver does not start";
  return {};
}

// Dismounts every letter, stops both services and unloads the libraries.
inline void StopBenchDrivers(const MachineRoot& root, driver::DriverBinding* binding) {
  binding->DismountAll(0xFFFFFFFF);
  ServiceManager manager{root};
  ServiceStatus st;
  for (const char* name : {"NorvaultNI", "Norvault"}) manager.Stop(name, &st);
  binding->Unload();
}

// A fresh temporary machine root (KELVARA_ROOT points at it) with this build's drivers started,
// made on the first call and shared by the benchmarks of one program; ok is false, with why, on a
// machine that cannot (not root, no FUSE, the drivers do not start).
struct BenchMachine {
  bool made = false;
  bool ok = false;
  std::string why;
  std::filesystem::path root;
  driver::DriverBinding binding;
};

inline BenchMachine& BenchMachineState() {
  static BenchMachine s;
  return s;
}

inline BenchMachine& SharedBenchMachine() {
  BenchMachine& s = BenchMachineState();
  if (s.made) return s;
  s.made = true;
  if (::geteuid() != 0) return s.why = "needs root", s;
  if (!FuseAvailable(&s.why)) return s;
  char pattern[] = "/tmp/kelvara-bench-XXXXXX";
  if (!mkdtemp(pattern)) return s.why = "no temporary folder", s;
  s.root = pattern;
  setenv("KELVARA_ROOT", pattern, 1);
  MachineRoot root(s.root);
  root.EnsureLayout();
  if (std::string failure = StartBenchDrivers(root, &s.binding); !failure.empty()) return s.why = failure, s;
  s.ok = true;
  return s;
}

// Takes the volumes and drivers down and removes the temporary machine root (when it was made).
inline void TearDownBenchMachine() {
  BenchMachine& s = BenchMachineState();
  if (s.root.empty()) return;
  StopBenchDrivers(MachineRoot(s.root), &s.binding);
  RemoveMachineRootTree(s.root);
}

// A secure volume of the cipher (formatted FAT by the driver library) over
// [partitionStart, partitionStart + partitionLength) of a new virtual disk of diskSize bytes,
// logged in on letter: the disk's number, and the volume's DriverKeyBlock in block (128 bytes).
// Its data area starts 1 MiB into the partition and one sector after the key check sector.
inline bool MakeLoggedInSecureVolume(BenchMachine& s, uint64_t diskSize, uint64_t partitionStart,
                                     uint64_t partitionLength, uint8_t cipher, char letter, uint32_t* disk,
                                     uint8_t* block) {
  VirtualDiskSpec spec;
  spec.sizeBytes = diskSize;
  if (VirtualDisks(MachineRoot(s.root)).Create(spec, -1, disk) != ERROR_SUCCESS) return false;
  std::unique_ptr<PhysicalDrive> drive;
  if (PhysicalDrive::Open(*disk, kDriveReadWrite, &drive) != ERROR_SUCCESS) return false;
  char password[] = "bench";
  WinError error = 0;
  if (!CreateSecureHeader(*disk, drive.get(), diskSize, partitionStart, partitionLength, "", password, cipher, 0, 512,
                          &error, block, nullptr, FormatVolume))
    return false;
  drive.reset();
  return s.binding.MountVolume(*disk, letter, block, partitionStart + 0x100000 - 512, partitionLength - 0x100000, 0,
                               512) == 0;
}

// A fixed SATA virtual disk of diskSize bytes with an MBR whose first entry is a secure-volume
// partition (type 0x12) at [start, start + length); the disk stays open read-write in *drive.
inline bool MakeSecurePartitionDisk(const MachineRoot& root, uint64_t diskSize, uint64_t start, uint64_t length,
                                    uint32_t* disk, std::unique_ptr<PhysicalDrive>* drive) {
  VirtualDiskSpec spec;
  spec.sizeBytes = diskSize;
  spec.busType = kBusSata;
  spec.removable = false;
  if (VirtualDisks(root).Create(spec, -1, disk)) return false;
  if (PhysicalDrive::Open(*disk, kDriveReadWrite, drive)) return false;
  if (CreateDisk(**drive, CreateDiskRequest{kStyleMbr, 0x0BE4C4})) return false;
  DriveLayout layout;
  layout.style = kStyleMbr;
  layout.mbrSignature = 0x0BE4C4;
  for (int i = 0; i < 4; ++i) {
    PartitionEntry e;
    e.rewritePartition = true;
    if (i == 0) {
      e.startingOffset = start;
      e.partitionLength = length;
      e.partitionNumber = 1;
      e.mbr.partitionType = 0x12;
      e.mbr.recognizedPartition = true;
      e.mbr.hiddenSectors = static_cast<uint32_t>(start / 512);
    }
    layout.entries.push_back(e);
  }
  return SetDriveLayout(**drive, layout) == ERROR_SUCCESS;
}

// The connected, authenticated socket, or -1.
inline int LoginControlConnection(uint16_t port, const char* password, uint32_t passwordLength) {
  int control = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (control < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto frame = [&](RemoteMessage t, const void* p, uint32_t n) {
    auto f = MakeRemoteFrame(t, p, n);
    return send(control, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
  };
  auto receive = [&](std::vector<uint8_t>* payload) {
    uint8_t h[5];
    if (recv(control, h, 5, MSG_WAITALL) != 5) return -1;
    uint32_t n;
    std::memcpy(&n, h + 1, 4);
    if (n > 4096) return -1;
    payload->resize(n);
    if (n && recv(control, payload->data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return -1;
    return static_cast<int>(h[0]);
  };
  HelloWire hello{};
  hello.protocolVersion = kControlProtocolVersion;
  AddressCheckWire check{};
  check.targetAddress = htonl(INADDR_LOOPBACK);
  KeyExchangeWire answer{};
  uint8_t field[32];
  std::vector<uint8_t> p;
  bool ok = connect(control, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            frame(RemoteMessage::Hello, &hello, sizeof hello) && receive(&p) == 1 &&
            frame(RemoteMessage::AddressCheck, &check, sizeof check) && receive(&p) == 2 && receive(&p) == 24 &&
            p.size() == 64;
  if (ok) {
    GatherRandomBytes(answer.nonce, 32, false);
    MakePasswordField(password, passwordLength, field);
    MakePasswordProof(p.data(), answer.nonce, field, answer.second);
    ok = frame(RemoteMessage::KeyExchange, &answer, sizeof answer) && receive(&p) == 25;
  }
  if (!ok) {
    close(control);
    return -1;
  }
  return control;
}

// A page-aligned buffer of n bytes, as a reader that cares for speed (dd, a loop device, an
// O_DIRECT user) has.
struct AlignedBuffer {
  AlignedBuffer(size_t n, uint8_t fill) {
    if (posix_memalign(&p, 4096, n) != 0) p = nullptr;
    else std::memset(p, fill, n);
  }
  ~AlignedBuffer() { std::free(p); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  uint8_t* data() { return static_cast<uint8_t*>(p); }
  void* p = nullptr;
};

constexpr size_t kBenchChunk = 1 << 20;

// Drops the file's pages from the page cache, after writing back what is dirty (the kernel keeps
// dirty pages). A read that follows is cold on that file: for a read-write login's block file,
// which keeps its pages in the kernel's cache, it goes through the driver's backend and the
// cipher again instead of measuring that cache.
inline bool DropCachedPages(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool dropped = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return dropped;
}

// Data in every sector of [start, start + length) of an image (whatever the cipher makes of it),
// on the disk, then read once so that its pages are cached for every side that reads it.
inline bool FillAndCacheRegion(const std::filesystem::path& image, uint64_t start, uint64_t length) {
  int fd = ::open(image.c_str(), O_RDWR);
  if (fd < 0) return false;
  std::mt19937_64 rng(7);
  std::vector<uint64_t> buffer(kBenchChunk / 8);
  bool ok = true;
  for (uint64_t done = 0; ok && done < length; done += kBenchChunk) {
    for (auto& word : buffer) word = rng();
    ok = ::pwrite(fd, buffer.data(), kBenchChunk, static_cast<off_t>(start + done)) ==
         static_cast<ssize_t>(kBenchChunk);
  }
  ok = ok && ::fdatasync(fd) == 0;
  for (uint64_t done = 0; ok && done < length; done += kBenchChunk)
    ok = ::pread(fd, buffer.data(), kBenchChunk, static_cast<off_t>(start + done)) == static_cast<ssize_t>(kBenchChunk);
  ::close(fd);
  return ok;
}

// Seconds for `length` bytes in transfers of `chunk` bytes (1 MiB unless told) from offset base
// of the file (writes end with fdatasync), or -1 when a transfer fails.
inline double SequentialSeconds(const std::filesystem::path& file, uint64_t base, uint64_t length, bool write,
                                size_t chunk = kBenchChunk) {
  int fd = ::open(file.c_str(), write ? O_WRONLY : O_RDONLY);
  if (fd < 0) return -1;
  AlignedBuffer buffer(chunk, 0x5A);
  auto start = std::chrono::steady_clock::now();
  bool ok = buffer.data() != nullptr;
  for (uint64_t done = 0; ok && done < length; done += chunk) {
    ssize_t n = write ? ::pwrite(fd, buffer.data(), chunk, static_cast<off_t>(base + done))
                      : ::pread(fd, buffer.data(), chunk, static_cast<off_t>(base + done));
    ok = n == static_cast<ssize_t>(chunk);
  }
  ok = ok && (!write || ::fdatasync(fd) == 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return ok ? seconds : -1;
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A benchmark program's main: the benchmarks named on the command line, then tearDown (the
// drivers and the temporary machine root go away whether or not any benchmark ran).
template <typename TearDown>
int RunBenchmarksThen(int argc, char** argv, TearDown&& tearDown) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  tearDown();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kelvara
