// Key material never reaches a core file: a process that holds a key (here a child that keeps a
// master key in locked memory and has a sector cipher keyed with it, with core files allowed by
// its limits) crashes, and neither a core is dumped nor does any file in its folder hold the key.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "machine_root_fixture.h"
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
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(needle), std::string::npos) << entry.path() << " holds the key";
  }
}

}  // namespace
}  // namespace kelvara::testing
