// Secure-volume format benchmarks, each against its reference in the same run:
//  - the sector cipher (ratio 0) against libcrypto's CBC mode of the same cipher over the same
//    bytes per call, encryption and decryption, with the ratio: 256 sectors of 4096 bytes per
//    call (a large transfer) and one sector of 512 or 4096 bytes per call (a small write); ARIA
//    also on its byte-wise path and its AES-NI path, AES also on its AES-NI path (what
//    processors without AES instructions, or without VAES and GFNI, run);
//  - one GatherRandomBytes call, PBKDF2-HMAC-SHA-1 with 1004 iterations;
//  - CreateSecureHeader with the formatter over a 64 GiB sparse data area: time and bytes
//    written (the reserved area, the FATs and the root directory only).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "driverctl/sector_cipher.h"
#include "driverctl/volume_formatter.h"
#include "platform/machine_root.h"
#include "platform/physical_drive.h"
#include "platform/virtual_disk.h"
#include "securevol/aes_kernels.h"
#include "securevol/aria.h"
#include "securevol/crypto_primitives.h"
#include "securevol/random_source.h"
#include "securevol/secure_header.h"

namespace kelvara {
namespace {

constexpr size_t kBuffer = 1 << 20;
constexpr uint32_t kSector = 4096;

std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

const std::array<uint8_t, 16> kIv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One call per `perCall` bytes of whole sectors of `sectorSize`, over a 1 MiB buffer; ARIA and
// AES on the given paths (the byte-wise ARIA path is the one before the processor-specific ones).
void SectorCipherBench(benchmark::State& state, uint8_t cipher, bool encrypt, uint32_t sectorSize, size_t perCall,
                       AriaPath path, AesPath aesPath) {
  auto key = RandomBytes(32);
  auto data = RandomBytes(kBuffer);
  auto c = SectorCipher::Create(cipher, key.data(), 1, 0, kIv);
  if (!c) {
    state.SkipWithError("cipher unavailable");
    return;
  }
  const AriaPath before = AriaUsePath(path);
  const AesPath aesBefore = AesUsePath(aesPath);
  for (auto _ : state) {
    for (size_t o = 0; o < kBuffer; o += perCall) {
      uint32_t sector = static_cast<uint32_t>(1000 + o / sectorSize);
      if (encrypt) c->Encrypt(data.data() + o, perCall, sectorSize, sector);
      else c->Decrypt(data.data() + o, perCall, sectorSize, sector);
    }
    benchmark::DoNotOptimize(data.data());
  }
  AriaUsePath(before);
  AesUsePath(aesBefore);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

// libcrypto's CBC mode of the same cipher over the same buffer, one call (with a fresh IV) per
// `perCall` bytes.
void OpensslCbcBench(benchmark::State& state, uint8_t cipher, bool encrypt, size_t perCall) {
  auto key = RandomBytes(32);
  auto data = RandomBytes(kBuffer);
  const EVP_CIPHER* evp = cipher == 1 ? EVP_aria_256_cbc() : cipher == 3 ? EVP_bf_cbc() : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!evp || !EVP_CipherInit_ex(ctx, evp, nullptr, nullptr, nullptr, encrypt) ||
      !EVP_CIPHER_CTX_set_key_length(ctx, 32) || !EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), kIv.data(), encrypt)) {
    state.SkipWithError("libcrypto cipher unavailable");
    EVP_CIPHER_CTX_free(ctx);
    return;
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    for (size_t o = 0; o < kBuffer; o += perCall) {
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kIv.data(), encrypt);
      int n = 0;
      EVP_CipherUpdate(ctx, data.data() + o, &n, data.data() + o, static_cast<int>(perCall));
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
  EVP_CIPHER_CTX_free(ctx);
}

void GatherBench(benchmark::State& state) {
  uint8_t out[512];
  for (auto _ : state) {
    benchmark::DoNotOptimize(GatherRandomBytes(out, 512, false));
  }
}

void Pbkdf2Bench(benchmark::State& state) {
  auto pw = RandomBytes(16), salt = RandomBytes(32);
  uint8_t out[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pbkdf2HmacSha1(pw.data(), 16, salt.data(), 32, 1004, out, 32));
  }
}

uint64_t ProcessBytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

void CreateAndFormatBench(benchmark::State& state) {
  // A machine root of our own with one sparse disk: 64 GiB of data area behind the header area.
  char pattern[] = "/tmp/kelvara-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::filesystem::path root = pattern;
  setenv("KELVARA_ROOT", root.c_str(), 1);
  MachineRoot machine(root);
  machine.EnsureLayout();
  const uint64_t dataArea = 64ull << 30, start = 1ull << 20;
  VirtualDiskSpec spec;
  spec.sizeBytes = start + (1ull << 20) + dataArea;
  spec.bytesPerSector = 512;
  uint32_t disk = 0;
  if (VirtualDisks(machine).Create(spec, 0, &disk) != ERROR_SUCCESS) {
    state.SkipWithError("cannot create the sparse disk");
    return;
  }
  uint64_t written = 0;
  for (auto _ : state) {
    std::unique_ptr<PhysicalDrive> drive;
    PhysicalDrive::Open(disk, kDriveReadWrite, &drive);
    char password[] = "benchmark";
    WinError err = 0;
    uint64_t before = ProcessBytesWritten();
    int ok = CreateSecureHeader(disk, drive.get(), spec.sizeBytes, start, dataArea + (1ull << 20), "", password, 1, 0, 512,
                                &err, nullptr, nullptr, FormatVolume);
    written = ProcessBytesWritten() - before;
    if (!ok) state.SkipWithError("CreateSecureHeader failed");
  }
  struct stat st;
  stat(VirtualDisks(machine).ImagePath(disk).c_str(), &st);
  state.counters["bytes_written"] = static_cast<double>(written);
  state.counters["bytes_allocated"] = static_cast<double>(st.st_blocks) * 512;
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

// Collects the medians and prints each pair's ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
        cpuMedians_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    cpu_set_t cpus;
    int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    static const char* const kAesPaths[] = {"libcrypto", "AES-NI", "VAES + AVX2"};
    std::printf("\nSector cipher (ratio 0) against libcrypto CBC over the same bytes per call, medians, on %d cores;"
                " AES best path: %s:\n", cores, kAesPaths[static_cast<int>(AesBestPath())]);
    for (const char* cipher : {"aes", "aes-aesni", "aria", "aria-aesni", "aria-bytewise", "blowfish"})
      for (const char* dir : {"encrypt", "decrypt"})
        for (auto [shape, bytesPerCall] : {std::pair{"4096x256", "1MiB"}, {"512x1", "512"}, {"4096x1", "4096"}}) {
          const std::string name = cipher;
          const std::string refCipher = name.rfind("aria", 0) == 0 ? "aria" : name.rfind("aes", 0) == 0 ? "aes" : name;
          auto ours = medians_.find(std::string("sector/") + cipher + "/" + dir + "/" + shape);
          auto ref = medians_.find("openssl-cbc/" + refCipher + "/" + dir + "/" + bytesPerCall);
          if (ours == medians_.end() || ref == medians_.end()) continue;
          // Medians are in microseconds: bytes per microsecond are MB/s. On a loaded machine the
          // wall-clock times include preemption, so the CPU-time ratio is printed as well.
          double mbOurs = kBuffer / ours->second, mbRef = kBuffer / ref->second;
          double cpuRatio = cpuMedians_.at(ref->first) / cpuMedians_.at(ours->first);
          std::printf("  %-13s %-7s %-8s (sector x per call)  ours %8.1f MB/s  libcrypto %8.1f MB/s  ratio %.2f (CPU time %.2f)\n",
                      cipher, dir, shape, mbOurs, mbRef, ref->second / ours->second, cpuRatio);
        }
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, double> cpuMedians_;
};

}  // namespace
}  // namespace kelvara

int main(int argc, char** argv) {
  using namespace kelvara;
  OSSL_PROVIDER_load(nullptr, "legacy");  // Blowfish
  OSSL_PROVIDER_load(nullptr, "default");
  struct Cipher {
    const char* name;
    uint8_t id;
  };
  auto add = [](const std::string& name, auto&&... args) {
    benchmark::RegisterBenchmark(name.c_str(), args...)
        ->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.2);
  };
  for (Cipher c : {Cipher{"aes", 4}, Cipher{"aria", 1}, Cipher{"blowfish", 3}})
    for (bool enc : {true, false}) {
      std::string dir = enc ? "encrypt" : "decrypt";
      // Many sectors per call (what a large transfer gives the driver) and one per call (every
      // small write); the reference is libcrypto's CBC over the same bytes per call.
      add(std::string("sector/") + c.name + "/" + dir + "/4096x256", SectorCipherBench, c.id, enc, kSector, kBuffer,
          AriaBestPath(), AesBestPath());
      add(std::string("openssl-cbc/") + c.name + "/" + dir + "/1MiB", OpensslCbcBench, c.id, enc, kBuffer);
      if (c.id == 3) continue;
      for (uint32_t size : {512u, 4096u}) {
        add(std::string("sector/") + c.name + "/" + dir + "/" + std::to_string(size) + "x1", SectorCipherBench, c.id, enc,
            size, size, AriaBestPath(), AesBestPath());
        add(std::string("openssl-cbc/") + c.name + "/" + dir + "/" + std::to_string(size), OpensslCbcBench, c.id, enc,
            size);
      }
      if (c.id == 1) {
        // The byte-wise path, as every processor without AES instructions runs it.
        add("sector/aria-bytewise/" + dir + "/4096x256", SectorCipherBench, c.id, enc, kSector, kBuffer,
            AriaPath::kBytewise, AesBestPath());
        add("sector/aria-bytewise/" + dir + "/512x1", SectorCipherBench, c.id, enc, 512u, 512, AriaPath::kBytewise,
            AesBestPath());
        // The AES-NI path (16 blocks side by side), as every processor without VAES or GFNI runs it.
        if (AriaBestPath() != AriaPath::kAesNi && AriaPathAvailable(AriaPath::kAesNi))
          add("sector/aria-aesni/" + dir + "/4096x256", SectorCipherBench, c.id, enc, kSector, kBuffer, AriaPath::kAesNi,
              AesBestPath());
      }
      if (c.id == 4 && AesBestPath() == AesPath::kVaes) {
        // The AES-NI path, as every processor with AES-NI but without VAES runs it.
        add("sector/aes-aesni/" + dir + "/4096x256", SectorCipherBench, c.id, enc, kSector, kBuffer, AriaBestPath(),
            AesPath::kAesNi);
        add("sector/aes-aesni/" + dir + "/512x1", SectorCipherBench, c.id, enc, 512u, 512, AriaBestPath(),
            AesPath::kAesNi);
      }
    }
  benchmark::RegisterBenchmark("GatherRandomBytes/512", GatherBench)->Unit(benchmark::kMillisecond)
      ->Repetitions(3)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("PBKDF2-HMAC-SHA1/1004", Pbkdf2Bench)->Unit(benchmark::kMicrosecond)
      ->Repetitions(3)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("CreateSecureHeader+format/64GiB", CreateAndFormatBench)->Unit(benchmark::kMillisecond)
      ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
