// What kelvaractl gives the system beside its commands: the manual page the build writes from the
// usage texts, the bash completion that asks the tool for its candidates, and the install rules
// that put both where man and bash look.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "../login/password_volume_fixture.h"
#include "machine_root_fixture.h"

namespace kelvara::testing {
namespace {

class HelpExportTest : public SecureVolumeDialogTest {};

// The command names the top-level help lists.
std::vector<std::string> ListedCommands() {
  auto help = RunKelvaractl({"--help"});
  std::vector<std::string> names;
  static const std::regex kLine(R"(^  ([a-z]+) )");
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);)
    if (std::smatch m; std::regex_search(line, m, kLine)) names.push_back(m[1]);
  return names;
}

TEST_F(HelpExportTest, ManPageRendersWithoutWarningsAndHoldsEveryCommand) {
  const std::string page = ReadTextFile(BuildPath("src/cli/kelvaractl.1"));
  ASSERT_FALSE(page.empty()) << "the build writes src/cli/kelvaractl.1";
  const auto commands = ListedCommands();
  ASSERT_GT(commands.size(), 20u);
  for (const auto& name : commands) EXPECT_NE(page.find("\n.SS " + name + "\n"), std::string::npos) << name;
  if (!HaveTool("groff")) GTEST_SKIP() << "groff is not installed";
  auto rendered = RunProcess({"groff", "-man", "-Tutf8", "-ww", BuildPath("src/cli/kelvaractl.1").string()});
  EXPECT_EQ(rendered.exitCode, 0);
  EXPECT_EQ(rendered.err, "") << "groff's warnings";
  // The usage of every subcommand as --help prints it, line for line (nothing filled or hyphenated).
  for (const auto& usage : {"usage: kelvaractl disk remove N [--yes]", "usage: kelvaractl volume export DISK:START",
                            "\"Kelvara 삭제\" in the NORVEX folder"})
    EXPECT_NE(rendered.out.find(usage), std::string::npos) << usage;
}

TEST_F(HelpExportTest, InstallRulesPlaceTheToolItsPageAndItsCompletion) {
  const auto prefix = RootPath() / "prefix";
  auto installed = RunProcess({"cmake", "--install", BuildPath("").string(), "--component", "kelvaractl", "--prefix",
                               prefix.string()});
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  for (const char* file : {"bin/kelvaractl", "share/man/man1/kelvaractl.1", "share/bash-completion/completions/kelvaractl"})
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix / file)) << file;
}

// The completion as bash runs it: the script sourced, its function called with the words bash
// would have split (at ':' too), and COMPREPLY printed one a line.
TEST_F(HelpExportTest, BashCompletionOffersCommandsDisksPartitionsLettersAndAliases) {
  if (!HaveTool("bash")) GTEST_SKIP() << "bash is not installed";
  VolumeOptions o;
  o.aliasAnsi = "my vault";  // a space: inserted quoted
  TestSecureVolume v = MakeVolume(o);
  const std::string disk = std::to_string(v.disk), place = disk + ":" + std::to_string(v.start);
  const std::string script = KELVARACTL_COMPLETION_SCRIPT;
  struct Case {
    std::string line;                 // what was typed, the cursor at its end
    std::vector<std::string> expect;  // in COMPREPLY
    std::vector<std::string> absent;  // not in it
  } cases[] = {
      {"kelvaractl di", {"disk", "dismount"}, {"list"}},
      {"kelvaractl disk re", {"remove"}, {"add"}},
      {"kelvaractl disk remove ", {"0", disk}, {}},
      {"kelvaractl --root " + RootPath().string() + " init " + disk + " --", {"--mbr", "--gpt", "--yes"}, {"--size"}},
      {"kelvaractl create " + disk + " --cipher ", {"aria", "aes-ni", "blowfish"}, {}},
      {"kelvaractl login ", {place, "my\\ vault"}, {}},
      {"kelvaractl props my", {"my\\ vault"}, {place}},
      // After "1:" bash replaces only what follows the colon.
      {"kelvaractl login " + disk + ":", {std::to_string(v.start)}, {place}},
      {"kelvaractl login my\\ vault --letter ", {"D", "Z", "auto"}, {"A", "B"}},
      {"kelvaractl autostart ", {"on", "off", "status"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The words as bash splits them: at blanks (a backslash keeps a blank) and after/around ':'.
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < c.line.size(); ++i) {
      if (c.line[i] == '\\' && i + 1 < c.line.size()) {
        word += c.line.substr(i++, 2);
      } else if (c.line[i] == ' ' || c.line[i] == ':') {
        if (!word.empty()) words.push_back(word);
        if (c.line[i] == ':') words.push_back(":");
        word.clear();
      } else {
        word += c.line[i];
      }
    }
    if (c.line.back() != ':') words.push_back(word);  // after a blank: the empty word
    std::string array;
    for (const auto& w : words) {
      std::string quoted = "'";
      for (char ch : w) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      array += quoted + "' ";
    }
    const std::string program =
        "source \"$1\"; PATH=\"$2:$PATH\"; COMP_WORDS=(" + array + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
        "COMP_LINE=\"$3\"; COMP_POINT=${#COMP_LINE}; _kelvaractl; printf '%s\\n' \"${COMPREPLY[@]}\"";
    auto r = RunProcess({"bash", "--norc", "-c", program, "bash", script, BuildPath("src/cli").string(), c.line});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::set<std::string> offered;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) offered.insert(line);
    for (const auto& e : c.expect) EXPECT_TRUE(offered.count(e)) << e << " not in:\n" << r.out;
    for (const auto& a : c.absent) EXPECT_FALSE(offered.count(a)) << a << " in:\n" << r.out;
  }
}

}  // namespace
}  // namespace kelvara::testing
