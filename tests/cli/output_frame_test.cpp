// kelvaractl's output frame as a user and a script see it: one shape for every failure (Windows
// error or driver result), usage on standard error with exit 2, one line for a success that would
// be silent unless --quiet, and tables aligned by display width when a column holds Korean.
#include <gtest/gtest.h>

#include <regex>

#include "machine_root_fixture.h"

namespace kelvara::testing {
namespace {

class OutputFrameTest : public MachineRootTest {};

// The column at which each line shows the given text, counting wide characters as two.
size_t DisplayColumn(const std::string& line, const std::string& text) {
  const size_t at = line.find(text);
  if (at == std::string::npos) return std::string::npos;
  size_t column = 0;
  for (size_t i = 0; i < at;) {
    const auto c = static_cast<unsigned char>(line[i]);
    const size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    column += length == 3 ? 2 : 1;  // the Hangul of this test is three bytes and two columns
    i += length;
  }
  return column;
}

TEST_F(OutputFrameTest, EveryFailureHasOneShape) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the whole of standard error
  } cases[] = {
      {{"props", "0:#9"}, "kelvaractl: there is no partition at 0:#9: 지정된 파일을 찾을 수 없습니다. (error 2)\n"},
      {{"disk", "attach", "7"}, "kelvaractl: no virtual disk 7: 지정된 파일을 찾을 수 없습니다. (error 2)\n"},
      // A driver's result is not a Windows error: its meaning, then what kind of number it is.
      {{"logout", "E:"},
       "kelvaractl: cannot log out E: (the driver does not answer, or no drive letter is free): "
       "(E:) 드라이브를 로그아웃 할 수 없습니다.(156) (driver result 156)\n"},
      {{"mounts"}, "kelvaractl: the drivers are not available: the driver does not answer, or no drive letter is free "
                   "(driver result 156)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = RunKelvaractl(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(OutputFrameTest, UsageGoesToStandardErrorWithExitTwo) {
  auto none = RunKelvaractl({});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("usage: kelvaractl"), std::string::npos) << none.err;
  auto help = RunKelvaractl({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("usage: kelvaractl"), std::string::npos);
  auto group = RunKelvaractl({"disk"});
  EXPECT_EQ(group.exitCode, 2);
  EXPECT_EQ(group.out, "");
  EXPECT_NE(group.err.find("usage: kelvaractl disk add"), std::string::npos) << group.err;
}

TEST_F(OutputFrameTest, HelpOfASubcommandAndTypos) {
  auto add = RunKelvaractl({"disk", "add", "--help"});
  EXPECT_EQ(add.exitCode, 0);
  EXPECT_NE(add.out.find("usage: kelvaractl disk add"), std::string::npos) << add.out;
  EXPECT_EQ(add.out.find("disk list"), std::string::npos) << "only the subcommand asked about:\n" << add.out;
  auto whole = RunKelvaractl({"disk", "--help"});
  EXPECT_NE(whole.out.find("disk list"), std::string::npos) << whole.out;

  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"lsit"}, "unknown command 'lsit' (did you mean list?)"},
      {{"mount"}, "kelvaractl mount: missing argument"},
      {{"disk", "lsit"}, "unknown subcommand 'lsit' (did you mean list?)"},
      {{"driver", "stat"}, "(did you mean start?)"},
      {{"frobnicate"}, "unknown command 'frobnicate'; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = RunKelvaractl(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(OutputFrameTest, SilentCommandsSayTheySucceededUnlessQuiet) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"mountmgr", "scan"}, "every volume has its letter; nothing changed\n"},
      {{"driver", "stop"}, "driver services stopped\n"},
      {{"disk", "detach", "0"}, "disk 0 detached\n"},
      {{"disk", "attach", "0"}, "disk 0 attached\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto said = RunKelvaractl(c.args);
    EXPECT_EQ(said.exitCode, 0) << said.err;
    EXPECT_EQ(said.out, c.line);
    std::vector<std::string> quiet{"--quiet"};
    quiet.insert(quiet.end(), c.args.begin(), c.args.end());
    auto silent = RunKelvaractl(quiet);
    EXPECT_EQ(silent.exitCode, 0) << silent.err;
    EXPECT_EQ(silent.out, "");
  }
}

TEST_F(OutputFrameTest, KoreanColumnsLineUpByDisplayWidth) {
  ASSERT_EQ(RunKelvaractl({"disk", "add", "--size", "64M", "--vendor", "한국전자", "--product", "보안 디스크"}).exitCode, 0);
  auto list = RunKelvaractl({"disk", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  std::vector<std::string> lines;
  for (size_t from = 0, to; (to = list.out.find('\n', from)) != std::string::npos; from = to + 1)
    lines.push_back(list.out.substr(from, to - from));
  ASSERT_EQ(lines.size(), 3u) << list.out;
  // The column after the Korean vendor starts where the header's and the ASCII row's do.
  const size_t product = DisplayColumn(lines[0], "PRODUCT");
  EXPECT_EQ(DisplayColumn(lines[1], "Virtual USB Disk"), product) << list.out;
  EXPECT_EQ(DisplayColumn(lines[2], "보안 디스크"), product) << list.out;
  const size_t flags = DisplayColumn(lines[0], "FLAGS");
  EXPECT_EQ(DisplayColumn(lines[2], "fixed"), flags) << list.out;
}

}  // namespace
}  // namespace kelvara::testing
