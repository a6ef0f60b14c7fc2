// The Chronar library loaded by file name as the program does, on a fresh machine root per case:
// the logon unit it writes (checked by systemd-analyze verify), its enabling link, and what its
// check accepts.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "machine_root_fixture.h"
#include "scheduler/launcher_unit.h"

namespace kelvara {
namespace {

using Schedule = int (*)(const char16_t*);

std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::set<std::string> Tree(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != decltype(it){}; it.increment(ec))
    names.insert(it->path().lexically_relative(folder).string());
  return names;
}

class ChronarTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    module_ = ::dlopen(KELVARA_CHRONAR_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << ::dlerror();
    set_ = reinterpret_cast<Schedule>(::dlsym(module_, "DoSetSchedule"));
    delete_ = reinterpret_cast<Schedule>(::dlsym(module_, "DoDeleteSchedule"));
    check_ = reinterpret_cast<Schedule>(::dlsym(module_, "DoCheckSchedule"));
    ASSERT_TRUE(set_ && delete_ && check_);
    units_ = RootPath() / "etc/systemd/user";
    program_ = RootPath() / "opt/NORVEX/Kelvara/Kelvara.exe";
    MakeProgram(program_);
  }
  void TearDown() override {
    if (module_) ::dlclose(module_);
    MachineRootTest::TearDown();
  }
  static void MakeProgram(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::copy_file("/bin/true", file, std::filesystem::copy_options::overwrite_existing);
  }
  int Set(const std::string& path) { return set_(U16(path).c_str()); }
  int Check(const std::string& path) { return check_(U16(path).c_str()); }
  // systemd's own reading of the unit: empty when it has nothing to say.
  std::string Verify(const std::filesystem::path& unit) {
    auto result = testing::RunProcess({"systemd-analyze", "verify", unit.string()});
    return result.exitCode == 0 ? result.err : "exit " + std::to_string(result.exitCode) + ": " + result.err;
  }
  void EditUnit(const std::string& from, const std::string& to) {
    const auto unit = units_ / scheduler::kLauncherUnitName;
    std::string text = testing::ReadTextFile(unit);
    ASSERT_NE(text.find(from), std::string::npos) << text;
    text.replace(text.find(from), from.size(), to);
    std::ofstream(unit) << text;
  }

  void* module_ = nullptr;
  Schedule set_ = nullptr, delete_ = nullptr, check_ = nullptr;
  std::filesystem::path units_, program_;
};

TEST_F(ChronarTest, ExportsOnlyItsThreeEntryPoints) {
  auto symbols = testing::RunProcess({"nm", "-D", "--defined-only", KELVARA_CHRONAR_FILE});
  ASSERT_EQ(symbols.exitCode, 0) << symbols.err;
  std::set<std::string> exported;
  std::istringstream lines(symbols.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(" T (\\S+)$"))) exported.insert(m[1]);
  }
  EXPECT_EQ(exported, (std::set<std::string>{"DoCheckSchedule", "DoDeleteSchedule", "DoSetSchedule"}));
}

TEST_F(ChronarTest, SetWritesAnEnabledUnitThatSystemdAccepts) {
  ASSERT_EQ(Set(program_.string()), 1);
  const auto unit = units_ / scheduler::kLauncherUnitName;
  const auto link = units_ / "graphical-session.target.wants" / scheduler::kLauncherUnitName;
  EXPECT_EQ(std::filesystem::read_symlink(link), unit) << "what systemctl --global enable makes";
  const std::string text = testing::ReadTextFile(unit);
  EXPECT_NE(text.find("ExecStart=\"" + program_.string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WantedBy=graphical-session.target\n"), std::string::npos) << text;
  if (!testing::HaveTool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is missing";
  EXPECT_EQ(Verify(unit), "");
  EXPECT_EQ(Check(program_.string()), 1);
}

TEST_F(ChronarTest, SetTwiceLeavesOneUnitAndTheLastPath) {
  const auto other = RootPath() / "elsewhere/Kelvara.exe";
  MakeProgram(other);
  ASSERT_EQ(Set(other.string()), 1);
  ASSERT_EQ(Set(program_.string()), 1);
  EXPECT_EQ(Tree(units_), (std::set<std::string>{"kelvara-launcher.service", "graphical-session.target.wants",
                                                 "graphical-session.target.wants/kelvara-launcher.service"}));
  EXPECT_EQ(Check(program_.string()), 1);
  EXPECT_EQ(Check(other.string()), 0) << "a unit for another program is not this one's";
}

TEST_F(ChronarTest, CheckComparesThePathWithoutRegardToCase) {
  ASSERT_EQ(Set(program_.string()), 1);
  std::string upper = program_.string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Check(upper), 1);
}

// Each edit makes the unit differ from what DoSetSchedule writes in one of the task's settings.
TEST_F(ChronarTest, CheckRefusesAChangedUnit) {
  struct Case {
    const char* what;
    std::string from, to;
  };
  const Case cases[] = {
      {"a time limit of one hour", "RuntimeMaxSec=infinity", "RuntimeMaxSec=1h"},
      {"no start on batteries", "[Unit]\n", "[Unit]\nConditionACPower=true\n"},
      {"only with the network", "After=graphical-session.target", "After=graphical-session.target network-online.target"},
      {"another program", "Kelvara.exe\"", "Other.exe\""},
      {"no logon trigger", "WantedBy=graphical-session.target", "WantedBy=default.target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Set(program_.string()), 1);
    EditUnit(c.from, c.to);
    EXPECT_EQ(Check(program_.string()), 0);
  }
}

TEST_F(ChronarTest, CheckRefusesAUnitThatIsNotEnabled) {
  ASSERT_EQ(Set(program_.string()), 1);
  std::filesystem::remove(units_ / "graphical-session.target.wants" / scheduler::kLauncherUnitName);
  EXPECT_EQ(Check(program_.string()), 0);
}

TEST_F(ChronarTest, DeleteRemovesUnitAndLinkAndSucceedsWhenNoneExists) {
  EXPECT_EQ(delete_(U16(program_.string()).c_str()), 1) << "nothing to delete is success";
  ASSERT_EQ(Set(program_.string()), 1);
  EXPECT_EQ(delete_(nullptr), 1) << "the path is not used";
  EXPECT_EQ(Tree(units_), std::set<std::string>{});
  EXPECT_EQ(Check(program_.string()), 0);
}

// Spaces, "%" and "$" in the path reach systemd as they stand; a path systemd cannot start is
// refused rather than written.
TEST_F(ChronarTest, PathsAreQuotedBySystemdRules) {
  const auto odd = RootPath() / "opt/NORVEX 100% $HOME/Kelvara.exe";
  MakeProgram(odd);
  ASSERT_EQ(Set(odd.string()), 1);
  EXPECT_EQ(Check(odd.string()), 1);
  if (testing::HaveTool("systemd-analyze")) {
    EXPECT_EQ(Verify(units_ / scheduler::kLauncherUnitName), "");
  }
  EXPECT_EQ(Set(RootPath().string() + "/opt/quo\"te/Kelvara.exe"), 0);
  EXPECT_FALSE(std::filesystem::exists(units_ / scheduler::kLauncherUnitName));
}

TEST_F(ChronarTest, ThePkexecFormStartsTheProgramThroughPkexec) {
  const std::string text = scheduler::RenderLauncherUnit("/opt/NORVEX 1$/Kelvara.exe", true);
  EXPECT_NE(text.find("pkexec\" \"/opt/NORVEX 1$$/Kelvara.exe\"\n"), std::string::npos) << text;
  if (!testing::HaveTool("systemd-analyze") || !testing::HaveTool("pkexec")) GTEST_SKIP() << "no systemd-analyze or pkexec";
  const auto unit = RootPath() / "pkexec/kelvara-launcher.service";
  std::filesystem::create_directories(unit.parent_path());
  std::ofstream(unit) << text;
  EXPECT_EQ(Verify(unit), "");
}

TEST_F(ChronarTest, MalformedPathsFail) {
  EXPECT_EQ(set_(nullptr), 0);
  EXPECT_EQ(check_(nullptr), 0);
  const char16_t unpaired[] = {u'/', 0xD800, u'x', 0};
  EXPECT_EQ(set_(unpaired), 0);
  EXPECT_EQ(set_(u""), 0);
  EXPECT_FALSE(std::filesystem::exists(units_ / scheduler::kLauncherUnitName));
}

}  // namespace
}  // namespace kelvara
