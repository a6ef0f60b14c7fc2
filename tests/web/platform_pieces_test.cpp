// The platform pieces the web services brought: command-line splitting and process start, the
// named mutex, and the millisecond tick.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "machine_root_fixture.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/tick.h"

namespace kelvara::testing {
namespace {

namespace fs = std::filesystem;
using WebPlatform = MachineRootTest;

TEST(WebPlatformCommandLine, SplitsByTheWindowsRules) {
  // The examples the C runtime's documentation gives, and a few more.
  struct Case {
    std::string line;
    std::vector<std::string> args;
  } cases[] = {
      {R"("abc" d e)", {"abc", "d", "e"}},
      {R"(a\\b d"e f"g h)", {R"(a\\b)", "de fg", "h"}},
      {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
      {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
      {R"(a"b"" c d)", {R"(ab" c d)"}},
      {"/NORVEXE", {"/NORVEXE"}},
      {"  \t ", {}},
      {R"("")", {""}},
      {R"(X: /FS:NTFS /V:"my label" /Q /X /Y)", {"X:", "/FS:NTFS", "/V:my label", "/Q", "/X", "/Y"}},
      {R"(trailing\)", {R"(trailing\)"}},
      {R"("unterminated arg)", {"unterminated arg"}},
  };
  // Backslashes count only before a quote. Three and a quote give one backslash and a literal
  // quote, so a\\\"b becomes a\"b; four and a quote give two backslashes and open a quoted part,
  // so the space in "b c" stays. Inside quotes a doubled quote is a literal one and the quoting
  // goes on, which is why a"b"" c d is a single argument.
  for (const auto& c : cases) EXPECT_EQ(SplitArguments(c.line), c.args) << c.line;

  EXPECT_EQ(SplitCommandLine(R"("C:\Program Files\NORVEX\Kelvara\Kelvara.exe" /NORVEXE)"),
            (std::vector<std::string>{R"(C:\Program Files\NORVEX\Kelvara\Kelvara.exe)", "/NORVEXE"}));
  // Quotes in the middle of an argument group text and disappear, so the rule name arrives without
  // them.
  EXPECT_EQ(SplitCommandLine(R"(netsh advfirewall firewall add rule name="Kelvara.Remote" dir=in)"),
            (std::vector<std::string>{"netsh", "advfirewall", "firewall", "add", "rule", "name=Kelvara.Remote", "dir=in"}));
  // The program name takes no escapes: a backslash before a quote stays.
  EXPECT_EQ(SplitCommandLine(R"(C:\dir\ a)"), (std::vector<std::string>{R"(C:\dir\)", "a"}));
}

TEST(WebPlatformCommandLine, QuotingRoundTrips) {
  std::vector<std::string> args = {"plain", "two words", "", R"(a"b)", R"(end\)", R"(sp ace\)", R"(\\"x\\)", "\ttab"};
  // The list holds the shapes that quoting can lose: an empty argument, spaces and tabs, inner
  // quotes, and backslashes at the end or before a quote.
  EXPECT_EQ(SplitArguments(JoinArguments(args)), args);
  EXPECT_EQ(QuoteArgument("plain"), "plain");
  EXPECT_EQ(QuoteArgument("two words"), R"("two words")");
  // The last backslash is doubled because a single one would escape the closing quote.
  EXPECT_EQ(QuoteArgument(R"(sp ace\)"), R"("sp ace\\")");
}

TEST_F(WebPlatform, StartsWithArgumentsFolderAndExitCode) {
  fs::path dir = RootPath() / "work dir";
  fs::create_directories(dir);
  pid_t pid = -1;
  // After the script, sh takes "zero" as $0 and the other two as $@. printf repeats its format for
  // each argument, so the bars show that "one two" arrived as one. The \" pairs reach sh as plain
  // quotes.
  ASSERT_EQ(StartCommandLine(R"(sh -c "pwd > out; printf '%s|' \"$@\" >> out; exit 7" zero "one two" three)", dir,
                             true, &pid),
            ERROR_SUCCESS);
  uint32_t code = 0;
  ASSERT_EQ(WaitForProcess(pid, 10000, &code), ERROR_SUCCESS);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(ReadTextFile(dir / "out"), fs::canonical(dir).string() + "\none two|three|");

  // Each kind of failed start has its own code: no such program, an empty line, a missing folder,
  // and a file without execute permission.
  EXPECT_EQ(StartCommandLine("no-such-program-here", dir, true, &pid), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(StartCommandLine("", dir, true, &pid), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(StartCommandLine("sh -c true", RootPath() / "missing", true, &pid), ERROR_PATH_NOT_FOUND);
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  EXPECT_EQ(StartCommandLine(QuoteArgument((dir / "not-executable").string()), dir, true, &pid), ERROR_ACCESS_DENIED);

  ASSERT_EQ(StartCommandLine("sleep 5", dir, true, &pid), ERROR_SUCCESS);
  // The timeout leaves the process running, so the test kills it and waits again to collect it.
  EXPECT_EQ(WaitForProcess(pid, 50, &code), ERROR_WAIT_TIMEOUT);
  ::kill(pid, SIGKILL);
  ASSERT_EQ(WaitForProcess(pid, kWaitInfinite, &code), ERROR_SUCCESS);
  // Death by a signal is reported as the shell does it, 128 plus the signal number: 137 for
  // SIGKILL.
  EXPECT_EQ(code, 128u + SIGKILL);
}

TEST_F(WebPlatform, RunAndWaitGivesTheExitCodeOrEndsTheProcess) {
  uint32_t code = 0;
  EXPECT_EQ(RunAndWait("sh -c \"exit 3\"", RootPath(), 10000, &code), ERROR_SUCCESS);
  EXPECT_EQ(code, 3u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunAndWait("sleep 30", RootPath(), 100, &code), ERROR_WAIT_TIMEOUT);
  // The sleep would take 30 s, so returning within 5 s shows that the 100 ms limit ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(RunAndWait("no-such-program-here", RootPath(), 100, &code), ERROR_FILE_NOT_FOUND);
}

TEST_F(WebPlatform, BareNamesAreFoundInTheSystemFolderFirst) {
  fs::path tool = Machine().SystemDir() / "sh";
  std::ofstream(tool) << "#!/bin/sh\nexit 42\n";
  fs::permissions(tool, fs::perms::owner_all);
  EXPECT_EQ(ResolveProgram("sh"), tool);
  pid_t pid = -1;
  ASSERT_EQ(StartCommandLine("sh -c true", {}, true, &pid), ERROR_SUCCESS);
  uint32_t code = 0;
  ASSERT_EQ(WaitForProcess(pid, 10000, &code), ERROR_SUCCESS);
  EXPECT_EQ(code, 42u);
}

TEST_F(WebPlatform, NamedMutexHasOneOwnerAcrossProcesses) {
  const std::string name = "Global\\NORVEXS-KELVARA_RUNNING";
  std::unique_ptr<NamedMutex> first, second;
  ASSERT_EQ(NamedMutex::Create(name, &first), ERROR_SUCCESS);
  // A second handle is refused even within the same process, and the output pointer stays null.
  EXPECT_EQ(NamedMutex::Create(name, &second), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(second, nullptr);
  fs::path file = NamedMutex::LockFilePath(name);
  EXPECT_EQ(file.parent_path(), Machine().RunDir() / "mutex");
  // The backslash is written as %5C in the file name, so the name adds no folder level.
  EXPECT_EQ(file.filename(), "Global%5CNORVEXS-KELVARA_RUNNING.lock");
  if (HaveTool("flock")) {  // another process sees the lock, and sees it go
    // flock -n exits with 1 when the lock is held and otherwise with the status of "true", which
    // is 0.
    EXPECT_EQ(RunProcess({"flock", "-n", file.string(), "true"}).exitCode, 1);
    first->Close();
    EXPECT_EQ(RunProcess({"flock", "-n", file.string(), "true"}).exitCode, 0);
    EXPECT_TRUE(first->Reopen());
  }
  first->Close();
  // Closing frees the name for another handle; after that the first can no longer reopen it.
  ASSERT_EQ(NamedMutex::Create(name, &second), ERROR_SUCCESS);
  EXPECT_FALSE(first->Reopen());  // another handle has it now
  std::unique_ptr<NamedMutex> other;
  EXPECT_EQ(NamedMutex::Create("Local\\other", &other), ERROR_SUCCESS);  // names are independent
  EXPECT_EQ(NamedMutex::Create("", &other), ERROR_INVALID_NAME);
  EXPECT_EQ(NamedMutex::Create("../../etc/x", &other), ERROR_SUCCESS);
  // A name with "../" still gives a file directly inside the mutex folder.
  EXPECT_EQ(NamedMutex::LockFilePath("../../etc/x").parent_path(), Machine().RunDir() / "mutex");
}

TEST(WebPlatformTick, MovesWithTheHookAndWraps) {
  uint32_t before = TickCount();
  AdvanceTickForTesting(5000);
  uint32_t after = TickCount();
  // Unsigned subtraction works modulo 2^32, so the difference is right even if the count wrapped
  // between the two readings.
  EXPECT_GE(after - before, 5000u);
  EXPECT_LT(after - before, 6000u);
  AdvanceTickForTesting(0x100000000LL);  // one full turn of 2^32 ms: the same value again
  EXPECT_LT(TickCount() - after, 1000u);
  // The step is the distance to 2^32 plus 100, so the count lands near 100; the bound leaves a
  // second for the test's own running time.
  AdvanceTickForTesting(static_cast<int64_t>(0x100000000ULL - TickCount()) + 100);  // past 2^32 - 1
  EXPECT_LT(TickCount(), 1100u);
}

}  // namespace
}  // namespace kelvara::testing
