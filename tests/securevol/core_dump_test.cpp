// Key material never reaches a core file: a process that holds a key (here a child that keeps a
// master key in locked memory and has a sector cipher keyed with it, with core files allowed by
// its limits) crashes, and neither a core is dumped nor does any file in its folder hold the key.
// Should dumps be on after all, libcrypto's keyed cipher contexts are in pages that are locked
// and left out of any dump, as our own key buffers are.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "machine_root_fixture.h"
#include "securevol/crypto_primitives.h"
#include "securevol/secure_memory.h"

namespace kelvara::testing {
namespace {

class CoreDumpTest : public MachineRootTest {};

TEST_F(CoreDumpTest, ACrashOfAProcessHoldingAKeyDumpsNothing) {
  const std::filesystem::path folder = RootPath() / "crash";
  std::filesystem::create_directories(folder);
  uint8_t key[32];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(0xA5 ^ (i * 37));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As from a shell with "ulimit -c unlimited", in a folder where the core would land.
    struct rlimit all {};
    ::getrlimit(RLIMIT_CORE, &all);
    all.rlim_cur = all.rlim_max;
    ::setrlimit(RLIMIT_CORE, &all);
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    if (::chdir(folder.c_str()) != 0) ::_exit(3);
    SecureBuffer master(sizeof key);
    std::memcpy(master.Data(), key, sizeof key);
    // An ordinary heap copy too, as a cipher context keeps its key schedule.
    auto* heap = new uint8_t[sizeof key];
    std::memcpy(heap, key, sizeof key);
    struct rlimit now {};
    ::getrlimit(RLIMIT_CORE, &now);
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0 || now.rlim_cur != 0) ::_exit(4);
    ::abort();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << " (4: dumps were still on)";
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_FALSE(WCOREDUMP(status)) << "the crash dumped a core";
  const std::string needle(reinterpret_cast<const char*>(key), sizeof key);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_EQ(ReadTextFile(entry.path()).find(needle), std::string::npos) << entry.path() << " holds the key";
  }
}

// One mapping of this process as /proc/self/smaps describes it.
struct Mapping {
  uintptr_t start = 0, end = 0;
  bool readable = false;
  std::string name;
  std::vector<std::string> flags;  // VmFlags: "dd" is left out of dumps, "lo" locked
  bool Has(const char* flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }
};

std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> out;
  std::ifstream in("/proc/self/smaps");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "VmFlags:") {
      for (std::string f; fields >> f;) out.back().flags.push_back(f);
    } else if (first.find('-') != std::string::npos && first.back() != ':') {
      Mapping m;
      m.start = std::stoull(first.substr(0, first.find('-')), nullptr, 16);
      m.end = std::stoull(first.substr(first.find('-') + 1), nullptr, 16);
      std::string perms, offset, device, inode;
      fields >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, m.name);
      m.readable = perms[0] == 'r';
      out.push_back(m);
    }
  }
  return out;
}

TEST_F(CoreDumpTest, KeyedCipherContextsLiveInLockedPagesThatNoDumpHolds) {
  if (!__builtin_cpu_supports("aes")) GTEST_SKIP() << "the schedule is looked for in the AES-NI layout";
  SecureBuffer key(32);
  ASSERT_FALSE(key.Empty());
  ASSERT_EQ(getrandom(key.Data(), 32, 0), 32);
  Aes256 encrypt, decrypt;
  ASSERT_TRUE(encrypt.Init(key.Data(), true, Aes256::kEcb));
  ASSERT_TRUE(decrypt.Init(key.Data(), false, Aes256::kCbc));

  // Both schedules hold the key's first 16 bytes as a round key (the first of encryption, the
  // last of decryption). Memory is copied into a buffer that no dump holds either, through
  // /proc/self/mem, which reports unreadable pages instead of faulting on them.
  constexpr size_t kScanBytes = 256u << 20;
  auto* scan = static_cast<uint8_t*>(mmap(nullptr, kScanBytes, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  ASSERT_NE(scan, MAP_FAILED);
  madvise(scan, kScanBytes, MADV_DONTDUMP);
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mem, 0);
  struct rlimit lockLimit {};
  getrlimit(RLIMIT_MEMLOCK, &lockLimit);
  const bool canLock = lockLimit.rlim_cur >= (1u << 20);
  int found = 0;
  for (const Mapping& m : ReadMappings()) {
    const uintptr_t scanAddress = reinterpret_cast<uintptr_t>(scan);
    if (!m.readable || m.name == "[vvar]" || m.name == "[vsyscall]" || m.start == scanAddress) continue;
    if (m.end - m.start > kScanBytes) continue;  // sanitizer shadow and reserves, never keys
    ssize_t got = pread(mem, scan, m.end - m.start, static_cast<off_t>(m.start));
    if (got <= 0) continue;
    for (uint8_t* p = scan; (p = static_cast<uint8_t*>(memmem(p, static_cast<size_t>(got) - (p - scan), key.Data(),
                                                            16))) != nullptr;
         ++p) {
      const uintptr_t address = m.start + static_cast<uintptr_t>(p - scan);
      if (address == reinterpret_cast<uintptr_t>(key.Data())) continue;
      ++found;
      EXPECT_TRUE(m.Has("dd")) << "a round key at " << std::hex << address << " in " << m.name
                               << " would be dumped";
      if (canLock) {
        EXPECT_TRUE(m.Has("lo")) << "a round key at " << std::hex << address << " is not locked";
      }
    }
  }
  close(mem);
  munmap(scan, kScanBytes);
  EXPECT_GE(found, 2) << "both schedules were found";
}

}  // namespace
}  // namespace kelvara::testing
