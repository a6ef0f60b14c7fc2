// Secure-volume format benchmarks, each against its reference in the same run:
//  - the sector cipher (ratio 0, 4096-byte sectors, 1 MiB buffers) against libcrypto's CBC mode
//    of the same cipher over the same buffer, encryption and decryption, with the ratio;
//  - one GatherRandomBytes call, PBKDF2-HMAC-SHA-1 with 1004 iterations;
//  - CreateSecureHeader with the formatter over a 64 GiB sparse data area: time and bytes
//    written (the reserved area, the FATs and the root directory only).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driverctl/sector_cipher.h"
#include "driverctl/volume_formatter.h"
#include "platform/machine_root.h"
#include "platform/physical_drive.h"
#include "platform/virtual_disk.h"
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

void SectorCipherBench(benchmark::State& state, uint8_t cipher, bool encrypt) {
  auto key = RandomBytes(32);
  auto data = RandomBytes(kBuffer);
  auto c = SectorCipher::Create(cipher, key.data(), 1, 0, kIv);
  if (!c) {
    state.SkipWithError("cipher unavailable");
    return;
  }
  for (auto _ : state) {
    if (encrypt) c->Encrypt(data.data(), data.size(), kSector, 1000);
    else c->Decrypt(data.data(), data.size(), kSector, 1000);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

void OpensslCbcBench(benchmark::State& state, uint8_t cipher, bool encrypt) {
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
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kIv.data(), encrypt);
    int n = 0;
    EVP_CipherUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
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
    std::printf("\nSector cipher (ratio 0, %u-byte sectors, 1 MiB buffers) against libcrypto CBC, medians:\n", kSector);
    for (const char* cipher : {"aes-ni", "aria", "blowfish"})
      for (const char* dir : {"encrypt", "decrypt"}) {
        auto ours = medians_.find(std::string("sector/") + cipher + "/" + dir);
        auto ref = medians_.find(std::string("openssl-cbc/") + cipher + "/" + dir);
        if (ours == medians_.end() || ref == medians_.end()) continue;
        // Medians are in microseconds: bytes per microsecond are MB/s. On a loaded machine the
        // wall-clock times include preemption, so the CPU-time ratio is printed as well.
        double mbOurs = kBuffer / ours->second, mbRef = kBuffer / ref->second;
        double cpuRatio = cpuMedians_.at(ref->first) / cpuMedians_.at(ours->first);
        std::printf("  %-8s %-7s ours %8.1f MB/s  libcrypto %8.1f MB/s  ratio %.2f (CPU time %.2f)\n", cipher, dir,
                    mbOurs, mbRef, ref->second / ours->second, cpuRatio);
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
  for (Cipher c : {Cipher{"aes-ni", 4}, Cipher{"aria", 1}, Cipher{"blowfish", 3}})
    for (bool enc : {true, false}) {
      std::string dir = enc ? "encrypt" : "decrypt";
      benchmark::RegisterBenchmark((std::string("sector/") + c.name + "/" + dir).c_str(), SectorCipherBench, c.id, enc)
          ->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.2);
      benchmark::RegisterBenchmark((std::string("openssl-cbc/") + c.name + "/" + dir).c_str(), OpensslCbcBench, c.id, enc)
          ->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.2);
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
